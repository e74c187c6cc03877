# Quick start: `make run` starts a node, `make test` runs every test.
JOBS ?= $(shell nproc)
# Most end-to-end tests spend their time waiting on daemons, ticks and time-outs, so CTest runs
# twice as many tests as there are cores.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
DEBUG_DIR := build/debug
RELEASE_DIR := build/release
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps run-deps bench-deps debug release programs bench-programs test run bench clean

deps:
	@bash scripts/install-deps.sh

# What building and running a node needs: the Debian packages, not the tests' npm packages.
run-deps:
	@bash scripts/install-deps.sh --run

bench-deps:
	@bash scripts/install-deps.sh --bench

debug: deps
	cmake -S . -B $(DEBUG_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DMW_SANITIZE=ON
	cmake --build $(DEBUG_DIR) -j $(JOBS)

release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Only the two programs a node runs: no test, fuzz or bench program.
programs: run-deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target marrowfen git-remote-marrowfen

# The programs and what the benchmarks drive (bench/CMakeLists.txt lists them).
bench-programs: deps bench-deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target bench_programs

# A quick gate first: the source checks (GCC 12 destroys a capturing lambda built inside a co_await
# operand twice), then every test but the end-to-end ones (unit tests, fuzz corpora,
# interoperability). The end-to-end tests, most of the run, start only when the gate passes.
test: debug
	python3 scripts/check-coawait.py .
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j $(TEST_JOBS) -E '^e2e_'
	ctest --test-dir $(DEBUG_DIR) --output-on-failure -j $(TEST_JOBS) -R '^e2e_'

run: programs
	@bash scripts/run-node.sh $(RELEASE_DIR)/bin

bench: bench-programs
	@bash scripts/run-bench.sh $(RELEASE_DIR)

clean:
	rm -rf build
