"""A refused workflow file names the key and value it refuses, and a key the reader does not know is
warned with the file's place in the repository and its line, as a user reads them from the CLI."""
from exchange_util import site_node

LOOPBACK = 'p2p_listen = "127.0.0.1"\n'

# The job asks for scopes this node does not have; the ported file's own spelling.
PERMS = """on: [push, workflow_dispatch]
jobs:
  docker:
    permissions:
      contents: read
      packages: write
    steps:
      - run: echo build
"""

# Keys the reader does not know at each level: the workflow, the job and a step.
KEYS = """name: Keys
on: workflow_dispatch
run-name: nightly
jobs:
  build:
    environmnet: prod
    steps:
      - run: echo one
        timeout-minutes: 5
"""


def test_refusals_and_unknown_keys_reach_the_cli(tmp_path):
    n = site_node(tmp_path, {".marrowfen/workflows/perm.yml": PERMS, "marrowfen/workflows/keys.yml": KEYS},
                  extra_toml=LOOPBACK)
    try:
        refusal = "job docker has bad permissions: packages: write"
        r = n.node.run("workflow", "list", "site")
        assert r.returncode == 0, r.stderr
        assert f"error in perm.yml: {refusal}\n" in r.stdout, r.stdout
        assert 'warning in marrowfen/workflows/keys.yml: line 3: unknown key "run-name", ignored\n' in r.stderr, r.stderr
        assert ('warning in marrowfen/workflows/keys.yml: line 6: unknown key "environmnet" in job build, ignored\n'
                in r.stderr), r.stderr
        assert ('warning in marrowfen/workflows/keys.yml: line 9: unknown key "timeout-minutes" in step 1 of job '
                'build, ignored\n' in r.stderr), r.stderr

        r = n.node.run("workflow", "dispatch", "site", "--workflow", "perm.yml")
        assert r.returncode == 1
        assert f"error in perm.yml: {refusal}\n" in r.stderr, r.stderr
    finally:
        n.stop()
