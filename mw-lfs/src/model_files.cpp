// The files of a model: shard sets, member path checks and the weights file to run.
#include <algorithm>

#include "mw_core/utf8.hpp"
#include "mw_lfs/model.hpp"

namespace mw_lfs::model {

namespace {

bool five_digits(std::string_view s) {
    return s.size() == 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A control character (U+0000..U+001F, U+007F..U+009F), or bytes that are not UTF-8 at all.
bool has_control_or_bad_text(std::string_view s) {
    // Checking this first lets the C2 test below look at the upper bound alone: in valid UTF-8 the
    // byte after C2 is never under 80.
    if (!mw_core::utf8::is_valid(s)) return true;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// Ranks a file by its extension alone, lower being preferred; 9 marks an extension that is missing
// or not listed.
int weights_rank(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    if (ext.empty() || !mw_core::utf8::is_valid(ext)) return 9;
    ext = mw_core::utf8::to_lower(std::string_view(ext).substr(1));
    if (ext == "gguf") return 0;
    if (ext == "safetensors" || ext == "st") return 1;
    if (ext == "pt" || ext == "pth" || ext == "bin") return 2;
    if (ext == "onnx") return 3;
    return 9;
}

}  // namespace

// Drops the extension and any shard suffix but keeps the folder, so that the parts of one set
// share a key: "q/model-00001-of-00003.gguf" gives "q/model". Without the suffix just the
// extension goes, so "a.gguf" and "a.onnx" both give "a".
std::string shard_base(std::string_view path) {
    std::string_view folder, name = path;
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    // With no dot, rfind returns npos, which min turns into the length of the whole name.
    std::string_view stem = name.substr(0, std::min(name.rfind('.'), name.size()));
    std::string_view base = stem;
    // "<base>-NNNNN-of-NNNNN", with a base of at least one character.
    if (auto of = stem.rfind("-of-"); of != std::string_view::npos && five_digits(stem.substr(of + 4))) {
        std::string_view before = stem.substr(0, of);
        // Seven is one character of base, the dash and five digits; in "model-00001" the dash sits
        // six from the end.
        if (before.size() >= 7 && before[before.size() - 6] == '-' && five_digits(before.substr(before.size() - 5)))
            base = before.substr(0, before.size() - 6);
    }
    if (folder.empty()) return std::string(base);
    return std::string(folder) + "/" + std::string(base);
}

// The groups hold pointers into `files`, which must outlive them and must not be resized
// meanwhile.
std::map<std::string, std::vector<const CollectionFile*>> group_shards(const std::vector<CollectionFile>& files) {
    std::map<std::string, std::vector<const CollectionFile*>> groups;
    for (const auto& f : files) groups[shard_base(f.path)].push_back(&f);
    // Shard numbers are padded to five digits, so ordering by path puts the parts of a set in
    // sequence.
    for (auto& [key, list] : groups)
        std::stable_sort(list.begin(), list.end(), [](const CollectionFile* a, const CollectionFile* b) { return a->path < b->path; });
    return groups;
}

// Rebuilds the path from components split at "/", checking each by itself. Refusing empty ones
// rules out a leading, trailing or doubled slash, and "a/../b" fails at its second component. Both
// length limits count bytes.
std::expected<std::filesystem::path, std::string> safe_member_path(std::string_view path) {
    auto bad = [] { return std::unexpected(std::string("bad collection member path")); };
    if (path.empty() || path.size() > 512) return bad();
    std::filesystem::path out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (comp.empty() || comp.size() > 255 || comp == "." || comp == ".." || has_control_or_bad_text(comp)) return bad();
        out /= std::filesystem::path(std::string(comp));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::optional<std::filesystem::path> pick_weights_file(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return std::nullopt;
    const std::filesystem::path* best = &paths.front();
    int best_rank = weights_rank(*best);
    for (const auto& p : paths) {
        int r = weights_rank(p);
        // Only a strictly lower rank replaces the best, so the first path wins a tie, and also
        // when no extension is known.
        if (r < best_rank) best = &p, best_rank = r;
    }
    return *best;
}

}  // namespace mw_lfs::model
