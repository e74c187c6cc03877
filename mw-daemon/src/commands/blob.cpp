// The blob commands: they work on the node's blob store on disk, the daemon need not run; `add`
// goes through the node's running daemon when there is one, so that it seeds the blob at once.
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "common.hpp"
#include "http.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"
#include "mw_lfs/pointer.hpp"
#include "mw_lfs/blob_store.hpp"

namespace marrowfen::commands {

namespace fs = std::filesystem;

// Units are steps of 1024, tested from the largest down: 1536 gives "1.5 KB" and 1023 gives "1023
// B". Rounding comes after the unit is chosen, so 1048575, one byte short of the next unit, prints
// as "1024.0 KB".
std::string format_size(uint64_t bytes) {
    constexpr double KiB = 1024.0, MiB = KiB * 1024, GiB = MiB * 1024, TiB = GiB * 1024;
    auto b = static_cast<double>(bytes);
    if (b >= TiB) return fmt::format("{:.1f} TB", b / TiB);
    if (b >= GiB) return fmt::format("{:.1f} GB", b / GiB);
    if (b >= MiB) return fmt::format("{:.1f} MB", b / MiB);
    if (b >= KiB) return fmt::format("{:.1f} KB", b / KiB);
    return fmt::format("{} B", bytes);
}

namespace {

// Turns a parse error into a finished Outcome, so that a command can pass it on through MW_CMD_TRY
// before it touches the store.
std::expected<mw_core::BlobId, Outcome> blob_id_arg(const std::string& text) {
    auto id = mw_core::BlobId::from_str(text);
    if (!id) return std::unexpected(fail("invalid blob ID: " + id.error()));
    return *id;
}

std::string pointer_text(const mw_core::BlobId& id, uint64_t size) { return mw_lfs::pointer::PointerFile{id, size}.encode(); }

// Shared by both ways of adding, so the output is the same whether the daemon or this process
// stored the file. The pointer text comes last and exactly as encoded, with no line break added.
void print_stored(const mw_core::BlobId& id, uint64_t size, uint64_t piece_count, uint64_t piece_size) {
    fmt::print("Blob stored:\n  ID:     {}\n  Size:   {}\n  Pieces: {} x {}\n\nPointer file content:\n{}", id.to_string(),
               format_size(size), piece_count, format_size(piece_size), pointer_text(id, size));
}

// The node's running daemon stores the file in the same store, and seeds and announces the blob
// at once (a blob stored behind its back is announced only at its next start).
Outcome add_through_daemon(const mw_core::Config& config, const fs::path& resolved) {
    nlohmann::json body = {{"path", resolved.string()}};
    // Naming 400 and 500 brings those answers back here, where they can be explained in terms of
    // the file.
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/blobs", body.dump()), {400, 500}));
    if (!answer.ok()) {
        // Bare statuses: the daemon sees no such file (another file system view), or could not
        // read or store it (its log says why).
        auto why = answer_error(answer);
        // An explanation in the answer itself comes first; the wording by status is used only when
        // there is none.
        if (why.empty())
            why = answer.status == 400 ? fmt::format("the running daemon finds no file at {}", resolved.string())
                                       : fmt::format("the running daemon could not store {}", resolved.string());
        // Flushing first keeps the "Importing" line ahead of the error when both streams go to the
        // same place.
        std::fflush(stdout);
        fmt::print(stderr, "Failed: HTTP {}: {}\n", client::status_text(answer.status), why);
        return refuse();
    }
    auto j = loose_json(answer.body);
    // The daemon's answer is input like any other: its ID must parse before anything is reported
    // as stored.
    auto id = mw_core::BlobId::from_str(text_of(j, "blob_id"));
    if (!id) return fail("the daemon's answer names no blob");
    print_stored(*id, count_of(j, "size"), count_of(j, "piece_count"), count_of(j, "piece_size"));
    return 0;
}

Outcome add(const Cli& cli, const mw_core::Config& config, const mw_lfs::store::BlobStore& store, const fs::path& path) {
    std::error_code ec;
    // The path is made absolute because the daemon may have another working directory and would
    // resolve a relative one differently. Symbolic links are resolved as well. A missing file
    // already fails here, since canonical needs the path to exist.
    auto resolved = fs::canonical(path, ec);
    if (ec) return fail(mw_core::fs::describe(ec));
    if (!fs::exists(resolved, ec)) {
        fmt::print(stderr, "File not found: {}\n", resolved.string());
        return refuse();
    }
    auto size = fs::file_size(resolved, ec);
    if (ec) return fail(mw_core::fs::describe(ec));
    fmt::print("Importing {} ({})...\n", resolved.string(), format_size(size));
    // Storing a large file can take a while, so the line is pushed out before the work starts.
    std::fflush(stdout);
    // A path that is not UTF-8 cannot travel in the route's JSON: stored here, the blob is then
    // announced at the daemon's next start.
    if (mw_core::utf8::is_valid(resolved.string()) && own_daemon_running(cli, config))
        return add_through_daemon(config, resolved);
    // Reached when no daemon of this node is running or the path is not UTF-8; this process then
    // writes to the store itself.
    auto meta = store.store_file(resolved);
    if (!meta) return fail(meta.error());
    print_stored(meta->blob_id, meta->total_size, meta->piece_hashes.size(), meta->piece_size);
    return 0;
}

// An empty store is a success with a hint, not an error. The total is asked of the store after the
// table, so if that fails the rows are already printed but the command still reports failure.
Outcome list(const mw_lfs::store::BlobStore& store) {
    auto ids = store.list();
    if (!ids) return fail(ids.error());
    if (ids->empty()) {
        fmt::print("No blobs stored. Use `marrowfen blob add <path>` to add one.\n");
        return 0;
    }
    fmt::print("{:<66} {:>12} {:>8}\n", "BLOB ID", "SIZE", "PIECES");
    for (const auto& id : *ids) {
        // The result has two layers: an error if the lookup failed, and an empty optional if there
        // is no metadata. Either one gives a row with question marks, so one bad blob does not end
        // the listing.
        auto meta = store.get_meta(id);
        if (meta && *meta)
            fmt::print("{:<66} {:>12} {:>8}\n", id.to_string(), format_size((*meta)->total_size),
                       (*meta)->piece_hashes.size());
        else
            fmt::print("{:<66} {:>12} {:>8}\n", id.to_string(), "?", "?");
    }
    auto total = store.total_size();
    if (!total) return fail(total.error());
    fmt::print("\nTotal: {} blob(s), {}\n", ids->size(), format_size(*total));
    return 0;
}

// Presence is checked first, so an ID that is well formed but unknown gets its own message instead
// of a metadata error. The message repeats the argument as typed.
Outcome info(const mw_lfs::store::BlobStore& store, const std::string& arg) {
    MW_CMD_TRY(id, blob_id_arg(arg));
    if (!store.has(id)) {
        fmt::print(stderr, "Blob not found: {}\n", arg);
        return refuse();
    }
    auto meta = store.get_meta(id);
    if (!meta) return fail(meta.error());
    if (!*meta) return 0;
    const auto& m = **meta;
    fmt::print("Blob ID:    {}\nSize:       {}\nPiece size: {}\nPieces:     {}\nStore path: {}\n", m.blob_id.to_string(),
               format_size(m.total_size), format_size(m.piece_size), m.piece_hashes.size(),
               store.blob_path(id).string());
    return 0;
}

// Works on the store directly, without asking the daemon and without checking that the blob is
// present; an absent one is reported however the store's remove answers.
Outcome remove(const mw_lfs::store::BlobStore& store, const std::string& arg) {
    MW_CMD_TRY(id, blob_id_arg(arg));
    if (auto r = store.remove(id); !r) return fail(r.error());
    fmt::print("Blob removed: {}\n", arg);
    return 0;
}

// Needs only the metadata, as a pointer consists of ID and size. On success nothing but the
// pointer text goes to standard output, so it can be redirected straight into a file.
Outcome pointer(const mw_lfs::store::BlobStore& store, const std::string& arg) {
    MW_CMD_TRY(id, blob_id_arg(arg));
    auto meta = store.get_meta(id);
    if (!meta) return fail(meta.error());
    if (!*meta) {
        fmt::print(stderr, "Blob not found: {}\n", arg);
        return refuse();
    }
    fmt::print("{}", pointer_text((*meta)->blob_id, (*meta)->total_size));
    return 0;
}

}  // namespace

Outcome blob(const Cli& cli, const cli::BlobAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    // Opened on the configured data directory for every subcommand, including an add that ends up
    // going through the daemon.
    mw_lfs::store::BlobStore store(config.data_dir);
    using A = cli::BlobAction;
    // The branch is chosen at compile time for each leaf type. The last one takes whatever is
    // left, today only Pointer, so a new leaf with a blob_id field would compile and silently act
    // as pointer unless it gets its own branch.
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, A::Add>) return add(cli, config, store, leaf.path);
            else if constexpr (std::is_same_v<T, A::List>) return list(store);
            else if constexpr (std::is_same_v<T, A::Info>) return info(store, leaf.blob_id);
            else if constexpr (std::is_same_v<T, A::Remove>) return remove(store, leaf.blob_id);
            else return pointer(store, leaf.blob_id);
        },
        action.leaf);
}

}  // namespace marrowfen::commands
