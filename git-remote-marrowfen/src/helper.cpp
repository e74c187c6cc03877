#include "helper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "bundle_receiver.hpp"
#include "helper_daemon.hpp"
#include "helper_git.hpp"
#include "mw_core/base64.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/json.hpp"
#include "mw_core/push_payload.hpp"
#include "mw_core/sanitize.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/bundle.hpp"
#include "mw_transport/bundle_header.hpp"
#include "mw_core/process.hpp"

namespace remote_helper {

std::string trim(const std::string& s) { return mw_core::identity::trim(s); }

std::expected<mw_core::process::Output, std::error_code> git(const std::vector<std::string>& args, GitIo io) {
    mw_core::process::Command cmd;
    cmd.program = "git";
    cmd.args = args;
    cmd.input = std::move(io.input);
    cmd.out_file = std::move(io.append_to);
    auto r = mw_core::process::run(cmd);
    if (!r) return std::unexpected(r.error().ec);
    return std::move(*r);
}

namespace {
using mw_core::ContextError;
namespace json = mw_core::json;

void diag(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

// Text from elsewhere (a daemon's answer, a transport error) as it may enter a protocol line:
// one line, control characters replaced, bounded. A multi-line text would be read by git as
// further lines, an "ok <ref>" among them.
std::string one_line(std::string_view text) { return mw_core::log_excerpt(text, 1024); }

// A pair of a refs listing that can be written as one "<id> <name>" line: an object id of hex
// digits and a name with no white space or control character in it.
bool listable(const std::string& sha, const std::string& name) {
    if (sha.empty() || name.empty()) return false;
    for (unsigned char c : sha)
        if (!std::isxdigit(c)) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

bool is_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (unsigned char c : s)
        if (!std::isxdigit(c)) return false;
    return true;
}

std::expected<void, ContextError> emit(std::FILE* out, const std::string& text) {
    if (std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0) return std::unexpected(ContextError("failed to write to git"));
    return {};
}

std::string remote_path(const RemoteUrl& r, const char* leaf) {
    return daemon_url() + "/api/remote/" + encode_segment(r.peer) + "/" + encode_segment(r.repo) + "/" + leaf;
}

namespace process = mw_core::process;

// Reads lines up to the first blank one (or the end of input) into `batch`.
void collect_batch(const std::string& first, std::istream& in, std::vector<std::string>& batch) {
    batch.push_back(first);
    std::string line;
    while (std::getline(in, line)) {
        auto t = trim(line);
        if (t.empty()) break;
        batch.push_back(t);
    }
}

// The remote's refs by name, as last listed to git.
using RefMap = std::map<std::string, std::string>;

std::expected<void, ContextError> do_list(const RemoteUrl& remote, std::FILE* out, std::optional<RefMap>& listed) {
    auto listing = list_remote_refs(remote.peer, remote.repo);
    if (!listing) return std::unexpected(ContextError(listing.error()));
    // An unreachable daemon or an error answer must fail git, not look like an empty remote.
    if (!listing->reachable)
        return std::unexpected(ContextError(listing->answered ? fmt::format("the daemon refused: {}", listing->failure)
                                                       : fmt::format("daemon not reachable: {}", listing->failure))
                                   .context(fmt::format("cannot list refs of {}/{}", remote.peer, remote.repo)));
    std::string text;
    RefMap refs;
    for (const auto& [sha, name] : listing->refs) {
        if (!listable(sha, name)) {
            diag(fmt::format("marrowfen: skipped a malformed ref in the listing of {}/{}: {}", remote.peer, remote.repo,
                             one_line(name)));
            continue;
        }
        text += sha + " " + name + "\n";
        refs[name] = sha;
    }
    text += "\n";
    listed = std::move(refs);
    return emit(out, text);
}

// What git asked through "option" lines.
struct Options {
    bool check_connectivity = false;
};

// The commits at the tips of this repository's refs, the latest first, at most kMaxHaves: the
// owner leaves their history out of the bundle. None in a repository without refs (a clone).
std::vector<std::string> local_haves() {
    auto r = git({"for-each-ref", "--sort=-committerdate", "--format=%(objecttype) %(objectname)"});
    if (!r || !r->status.success()) return {};
    std::vector<std::string> haves;
    std::set<std::string> seen;
    size_t pos = 0;
    const auto& o = r->out;
    while (pos < o.size() && haves.size() < mw_transport::bundle::kMaxHaves) {
        auto nl = o.find('\n', pos);
        auto line = o.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? o.size() : nl + 1;
        if (!line.starts_with("commit ")) continue;
        if (auto id = mw_transport::bundle::have_id(line.substr(7)); id && seen.insert(*id).second) haves.push_back(*id);
    }
    return haves;
}

// The fetch request's body: the haves, or nothing at all without any, as before they were sent.
std::string haves_body(const std::vector<std::string>& haves) {
    if (haves.empty()) return {};
    std::string body = "{\"haves\":[";
    for (size_t i = 0; i < haves.size(); ++i) body += (i ? ",\"" : "\"") + haves[i] + "\"";
    return body + "]}";
}

std::expected<void, ContextError> do_fetch(const RemoteUrl& remote, std::FILE* out, const Options& options) {
    diag(fmt::format("marrowfen: fetching from {}/{} via daemon", remote.peer, remote.repo));
    BundleReceiver bundle(std::filesystem::temp_directory_path() /
                              fmt::format("mf_recv_{}.bundle", mw_core::crypto::uuid_v4()),
                          options.check_connectivity);
    Request req;
    req.method = "POST";
    req.url = remote_path(remote, "fetch");
    req.body = haves_body(local_haves());
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.response_sink = [&bundle](std::string_view bytes) { return bundle.feed(bytes); };
    // A large repository's bundle may take longer than the time-out; only a stall fails it.
    req.idle_bound = true;
    auto res = send(req);
    if (!bundle.failure().empty()) return std::unexpected(ContextError(bundle.failure()));
    if (!res) return std::unexpected(ContextError(res.error()));
    if (res->status < 200 || res->status > 299)
    {
        auto why = answer_reason(*res);
        return std::unexpected(
            ContextError(fmt::format("fetch failed: HTTP {}{}", status_text(res->status), why.empty() ? "" : ": " + why)));
    }
    diag(fmt::format("marrowfen: received {} bytes, fetching from bundle", bundle.received()));
    // Every object of the bundle is stored; git then moves the refs it asked for from our listing.
    if (auto done = bundle.finish(); !done) return done;
    diag("marrowfen: fetch complete");
    // git checks the refs it fetched against the locked pack only when index-pack found it whole;
    // any ref the pack does not hold it still walks itself.
    std::string answer;
    if (bundle.kept()) answer += "lock " + bundle.kept()->string() + "\n";
    if (bundle.self_contained()) answer += "connectivity-ok\n";
    return emit(out, answer + "\n");
}

struct Update {
    std::string ref_name;
    std::string new_sha;
    std::string old_sha;
};

bool is_null_sha(const std::string& s) { return !s.empty() && s.find_first_not_of('0') == std::string::npos; }

// Those of `shas` that name a commit here (directly or through a tag), in one git run.
std::vector<std::string> local_commits(const std::vector<std::string>& shas) {
    if (shas.empty()) return {};
    std::string query;
    for (const auto& sha : shas) query += sha + "^{commit}\n";
    auto r = git({"cat-file", "--batch-check"}, {.input = query});
    if (!r || !r->status.success()) return {};
    // One answer line a query line, in order: "<id> commit <size>" or "<query> missing".
    std::vector<std::string> found;
    size_t pos = 0;
    for (const auto& sha : shas) {
        if (pos >= r->out.size()) break;
        auto nl = r->out.find('\n', pos);
        std::string_view line(r->out.data() + pos, (nl == std::string::npos ? r->out.size() : nl) - pos);
        pos = nl == std::string::npos ? r->out.size() : nl + 1;
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.substr(space + 1).starts_with("commit ")) found.push_back(sha);
    }
    return found;
}

// Writes a bundle holding `heads` minus what the remote already has (`haves` known locally).
// Built from rev-list and pack-objects rather than `git bundle create`, which refuses object ids
// that no local ref names.
std::expected<bool, ContextError> write_bundle(const std::filesystem::path& file, const std::vector<Update>& updates,
                                               const std::vector<std::string>& haves) {
    std::string revs;
    for (const auto& u : updates)
        if (!u.new_sha.empty()) revs += u.new_sha + "\n";
    for (const auto& h : haves) revs += "^" + h + "\n";
    auto boundary = git({"rev-list", "--boundary", "--stdin"}, {.input = revs});
    if (!boundary || !boundary->status.success()) return false;
    std::string header = "# v2 git bundle\n";
    std::set<std::string> seen;
    size_t pos = 0;
    const auto& o = boundary->out;
    while (pos < o.size()) {
        auto nl = o.find('\n', pos);
        auto line = o.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? o.size() : nl + 1;
        if (line.starts_with("-") && seen.insert(line.substr(1)).second) header += line + "\n";
    }
    for (const auto& u : updates)
        if (!u.new_sha.empty()) header += u.new_sha + " " + u.ref_name + "\n";
    header += "\n";
    if (auto w = mw_core::fs::write_atomic(file, header, {.mode = 0600}); !w)
        return std::unexpected(ContextError(mw_core::fs::describe(w.error())).context("git bundle create failed"));
    auto pack = git({"pack-objects", "--stdout", "--thin", "--delta-base-offset", "--revs", "-q"},
                    {.input = revs, .append_to = file});
    if (!pack) return std::unexpected(ContextError(pack.error().message()).context("git bundle create failed"));
    return pack->status.success();
}

// What reading the workflows a landed push started warned of, one line each as git prints its
// own warnings: at most 20, then how many more.
void show_push_warnings(const json::Json& answer) {
    constexpr size_t kShown = 20;
    size_t shown = 0, more = 0;
    if (auto list = answer.find("warnings"); list != answer.end() && list->is_array())
        for (const auto& w : *list) {
            if (!w.is_object()) continue;
            auto file = w.find("file"), text = w.find("warning");
            if (file == w.end() || !file->is_string() || text == w.end() || !text->is_string()) continue;
            if (shown == kShown) {
                ++more;
                continue;
            }
            diag(fmt::format("warning: {}: {}", one_line(file->get<std::string>()), one_line(text->get<std::string>())));
            ++shown;
        }
    if (auto left = answer.find("warnings_left_off"); left != answer.end() && left->is_number_unsigned())
        more += left->get<size_t>();
    if (more > 0) diag(fmt::format("warning: \u2026 and {} more", more));
}

// What git asked to push: one update a line, with the old value the remote listed; a local ref
// that does not resolve is an error line for git at once.
struct PushUpdates {
    std::string status_lines;
    std::vector<Update> updates;
    bool any_objects = false;
};

PushUpdates push_updates(const std::vector<std::string>& batch, const RefMap& remote_refs) {
    std::string status_lines;
    std::vector<Update> updates;
    bool any_objects = false;
    for (auto line : batch) {
        if (line.starts_with("push ")) line = line.substr(5);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto src = line.substr(0, colon);
        auto dst = line.substr(colon + 1);
        // "+" marks a forced update; the daemon still checks the old value we send.
        if (src.starts_with("+")) src = src.substr(1);
        auto old_it = remote_refs.find(dst);
        std::string old = old_it == remote_refs.end() ? "" : old_it->second;
        if (src.empty()) {
            updates.push_back({dst, "", old});
            continue;
        }
        auto r = git({"rev-parse", "--verify", "--end-of-options", src});
        if (!r || !r->status.success()) {
            status_lines += fmt::format("error {} failed to resolve local ref {}\n", dst, src);
            continue;
        }
        updates.push_back({dst, trim(r->out), old});
        any_objects = true;
    }
    return PushUpdates{std::move(status_lines), std::move(updates), any_objects};
}

// The updates as the push's signed header names them, each with the pusher, the target node and
// the time.
std::string push_refs_header(const std::vector<Update>& updates, const std::string& pusher, const std::string& target,
                             int64_t signed_at) {
    json::Json list = json::Json::array();
    for (const auto& u : updates) {
        json::Json o = json::Json::object();
        o["pusher"] = pusher;
        o["ref_name"] = u.ref_name;
        o["new_sha"] = u.new_sha;
        o["old_sha"] = u.old_sha;
        o["target"] = target;
        o["timestamp"] = std::max<int64_t>(0, signed_at);
        list.push_back(std::move(o));
    }
    return mw_core::base64::encode(json::dump(list));
}

// Hashes the bundle from disk; its length in bytes.
std::expected<uintmax_t, ContextError> hash_bundle(const std::filesystem::path& file, mw_core::crypto::Sha256& bundle_hash) {
    uintmax_t body_len = 0;
    std::ifstream f(file, std::ios::binary);
    if (!f) return std::unexpected(ContextError("cannot open bundle").context("read bundle"));
    std::vector<char> buf(1 << 16);
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = static_cast<size_t>(f.gcount());
        bundle_hash.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n));
        body_len += n;
    }
    if (f.bad()) return std::unexpected(ContextError("cannot read bundle").context("read bundle"));
    return body_len;
}

// Where a pusher without write access learns how to propose the change instead.
void show_merge_request_advice(const RemoteUrl& remote) {
    const std::string pad11(11, ' '), pad13(13, ' ');
    diag("");
    diag("marrowfen: push rejected — you don't have direct write access.");
    diag(pad11 + "The repo owner must grant you access first,");
    diag(pad11 + "or you can propose changes as a merge request.");
    diag("");
    diag(pad11 + "Merge requests are in this node's browser interface:");
    diag(pad13 + daemon_url() + "/#proposals");
    diag("");
    diag(pad11 + "To propose one, host your branch in a fork on your node and run:");
    diag(pad13 + fmt::format("marrowfen mr create {} --target-peer {} --source-repo <fork> --source-branch <branch> --title <title>",
                             remote.repo, remote.peer));
    diag("");
}

// The node's answer to the push, as git's status lines of each update.
void add_push_answer(std::string& status_lines, const std::expected<Response, std::string>& res,
                     const std::vector<Update>& updates, const RemoteUrl& remote) {
    if (!res) {
        for (const auto& u : updates) status_lines += fmt::format("error {} {}\n", u.ref_name, one_line(res.error()));
    } else if (res->status < 200 || res->status > 299) {
        auto why = answer_reason(*res);
        if (!why.empty()) diag(fmt::format("marrowfen: push refused: HTTP {}: {}", status_text(res->status), why));
        for (const auto& u : updates)
            status_lines += fmt::format("error {} HTTP {}{}\n", u.ref_name, status_text(res->status),
                                        why.empty() ? "" : ": " + one_line(why));
    } else {
        auto doc = json::parse_strict(res->body);
        bool ok = false;
        std::string reason = "push rejected";
        bool advise = false;
        if (doc && doc->is_object()) {
            if (auto it = doc->find("ok"); it != doc->end() && it->is_boolean()) ok = it->get<bool>();
            if (auto it = doc->find("error"); it != doc->end() && it->is_string()) reason = it->get<std::string>();
            if (auto it = doc->find("suggestion"); it != doc->end() && it->is_string() && it->get<std::string>() == "merge_request")
                advise = !ok;
        }
        if (advise) show_merge_request_advice(remote);
        if (ok && doc && doc->is_object()) show_push_warnings(*doc);
        for (const auto& u : updates)
            status_lines += ok ? fmt::format("ok {}\n", u.ref_name) : fmt::format("error {} {}\n", u.ref_name, one_line(reason));
    }
}

std::expected<void, ContextError> do_push(const RemoteUrl& remote, const std::vector<std::string>& batch, std::FILE* out,
                                          const std::optional<RefMap>& listed) {
    auto identity = mw_core::Identity::load(mw_core::identity::identity_key_path());
    if (!identity) {
        ContextError e(identity.error().message());
        return std::unexpected(e.context("no local identity key — run `marrowfen init` first"));
    }
    const auto pusher = identity->peer_id().to_string();

    // The old values are those git decided the push on; listed afresh only when git did not ask.
    RefMap remote_refs;
    if (listed)
        remote_refs = *listed;
    else if (auto listing = list_remote_refs(remote.peer, remote.repo); listing && listing->reachable)
        for (const auto& [sha, name] : listing->refs) remote_refs[name] = sha;

    auto [status_lines, updates, any_objects] = push_updates(batch, remote_refs);
    if (updates.empty()) return emit(out, status_lines + "\n");

    auto file = std::filesystem::temp_directory_path() / fmt::format("mf_push_{}.bundle", ::getpid());
    std::error_code ec;
    if (any_objects) {
        std::vector<std::string> known;
        std::set<std::string> distinct;
        // Only object ids go to git's query, one a line: a listed text with a line break in it
        // would shift every answer after it.
        for (const auto& [name, sha] : remote_refs)
            if (listable(sha, name) && !is_null_sha(sha) && distinct.insert(sha).second) known.push_back(sha);
        auto ok = write_bundle(file, updates, local_commits(known));
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) {
            for (const auto& u : updates) status_lines += fmt::format("error {} bundle creation failed\n", u.ref_name);
            std::filesystem::remove(file, ec);
            return emit(out, status_lines + "\n");
        }
    }

    // The node and the time go under the signature with the updates: the push is good for that
    // node, for a few minutes, once.
    const int64_t signed_at = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
    const auto refs_header = push_refs_header(updates, pusher, remote.peer, signed_at);

    // The signature covers the bundle through its digest, so it is hashed from disk, not held.
    mw_core::crypto::Sha256 bundle_hash;
    uintmax_t body_len = 0;
    if (any_objects && std::filesystem::exists(file, ec)) {
        auto hashed = hash_bundle(file, bundle_hash);
        if (!hashed) return std::unexpected(hashed.error());
        body_len = *hashed;
    }
    auto digest = mw_core::protocol::push_signable_payload_from_digest(remote.repo, refs_header, bundle_hash.finish());
    auto sig = identity->sign(std::span<const uint8_t>(digest));

    diag(fmt::format("marrowfen: pushing {} ref(s) to {}/{} ({} bytes)", updates.size(), remote.peer, remote.repo, body_len));
    Request req;
    req.method = "POST";
    req.url = remote_path(remote, "push");
    req.headers = {{"X-marrowfen-Push-Refs", refs_header},
                   {"X-marrowfen-Push-Sig", mw_core::base64::encode(std::span<const uint8_t>(sig))},
                   {"Content-Type", "application/x-git-bundle"}};
    if (body_len > 0) req.body_file = file;
    auto res = send(req);
    std::filesystem::remove(file, ec);

    add_push_answer(status_lines, res, updates, remote);
    return emit(out, status_lines + "\n");
}
}  // namespace

std::expected<RemoteUrl, ContextError> parse_url(const std::string& url) {
    constexpr std::string_view scheme = "marrowfen://";
    if (!url.starts_with(scheme)) return std::unexpected(ContextError("URL must start with marrowfen://").context("invalid marrowfen URL"));
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos)
        return std::unexpected(ContextError("URL must be marrowfen://<peer_id>/<repo_name>").context("invalid marrowfen URL"));
    return RemoteUrl{rest.substr(0, slash), rest.substr(slash + 1)};
}

std::expected<std::string, ContextError> resolve_peer(const std::string& peer) {
    if (is_hex64(peer)) return peer;
    auto res = http_get(daemon_url() + "/api/resolve/" + encode_segment(peer));
    if (res && res->status >= 200 && res->status <= 299) {
        if (auto doc = json::parse_strict(res->body); doc && doc->is_object()) {
            if (auto it = doc->find("peer_id"); it != doc->end() && it->is_string()) {
                auto resolved = it->get<std::string>();
                diag(fmt::format("marrowfen: resolved {} -> {}", peer, resolved));
                return resolved;
            }
        }
    }
    // A name the daemon has not pinned, with nodes on the network that may be meant: the user
    // picks one, a clone or push never does.
    if (res && res->status == 404) {
        if (auto doc = json::parse_strict(res->body); doc && doc->is_object()) {
            auto list = doc->find("candidates");
            if (list != doc->end() && list->is_array() && !list->empty()) {
                auto text_of = [&](const char* key) {
                    auto it = doc->find(key);
                    return it != doc->end() && it->is_string() ? one_line(it->get<std::string>()) : std::string();
                };
                auto why = text_of("error");
                diag(fmt::format("marrowfen: could not resolve '{}'{}", one_line(peer), why.empty() ? "" : ": " + why));
                diag("marrowfen: nodes on the network that may be meant (their names are claims):");
                for (const auto& c : *list) {
                    if (!c.is_object()) continue;
                    auto id = c.find("peer_id");
                    if (id == c.end() || !id->is_string()) continue;
                    auto name = c.find("peer_name");
                    std::string claimed = name != c.end() && name->is_string()
                                              ? "calls itself " + one_line(name->get<std::string>())
                                              : "gave no name";
                    diag(fmt::format("marrowfen:   {}  {}", one_line(id->get<std::string>()), claimed));
                }
                if (auto hint = text_of("hint"); !hint.empty()) diag("marrowfen: " + hint);
                return std::unexpected(ContextError(fmt::format("peer name '{}' is not pinned on this node", one_line(peer))));
            }
        }
    }
    diag(fmt::format("marrowfen: could not resolve '{}', using as-is", peer));
    return peer;
}

std::expected<void, ContextError> run_loop(const RemoteUrl& remote, std::istream& in, std::FILE* out) {
    std::optional<RefMap> listed;
    Options options;
    std::string raw;
    while (std::getline(in, raw)) {
        auto line = trim(raw);
        if (line.empty()) continue;
        if (line == "capabilities") {
            if (auto r = emit(out, "fetch\npush\noption\ncheck-connectivity\n\n"); !r) return r;
        } else if (line == "option check-connectivity true" || line == "option check-connectivity false") {
            options.check_connectivity = line.ends_with("true");
            if (auto r = emit(out, "ok\n"); !r) return r;
        } else if (line.starts_with("option ")) {
            if (auto r = emit(out, "unsupported\n"); !r) return r;
        } else if (line == "list" || line == "list for-push") {
            if (auto r = do_list(remote, out, listed); !r) return r;
        } else if (line.starts_with("fetch ")) {
            std::vector<std::string> batch;
            collect_batch(line, in, batch);
            if (auto r = do_fetch(remote, out, options); !r) return r;
        } else if (line.starts_with("push ")) {
            std::vector<std::string> batch;
            collect_batch(line, in, batch);
            if (auto r = do_push(remote, batch, out, listed); !r) return r;
        } else {
            diag(fmt::format("marrowfen: unknown command: {}", line));
        }
    }
    if (in.bad()) return std::unexpected(ContextError("failed to read from git"));
    return {};
}

int main_entry(int argc, char** argv) {
    if (argc < 3) {
        diag("Usage: git-remote-marrowfen <remote> <url>");
        diag("This is a git remote helper — it's called by git automatically.");
        return 1;
    }
    auto fail = [](const ContextError& e) {
        std::string text = "Error: " + e.message;
        if (!e.causes.empty()) text += "\n\nCaused by:";
        for (const auto& c : e.causes) text += "\n    " + c;
        diag(text);
        return 1;
    };
    auto url = parse_url(argv[2]);
    if (!url) return fail(url.error());
    auto peer = resolve_peer(url->peer);
    if (!peer) return fail(peer.error());
    url->peer = std::move(*peer);
    diag(fmt::format("marrowfen: connecting to {}/{}", url->peer, url->repo));
    auto r = run_loop(*url, std::cin, stdout);
    if (!r) return fail(r.error());
    return 0;
}

}  // namespace remote_helper
