// The record of this node's Docker objects: reading a missing or broken file, whole rewrites,
// the entries a run and its services leave while they exist, and the start-up sweep against the
// recording stand-in engine.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "mw_runner/engine_ledger.hpp"
#include "mw_runner/services.hpp"
#include "run_sync.hpp"
#include "standin_engine.hpp"
#include "test_env.hpp"

using namespace mw_compute::runner;
using json = nlohmann::json;
using testutil::run_sync;
namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file replaced by rename has another inode, while one rewritten in place keeps its own; the
// rewrite test tells the two apart by this number.
ino_t inode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

// The system clock itself: time() reads a coarse clock that can still say the last second when
// the ledger's clock already says the next.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// RFC 3339 as the engine writes it, from the C library's own calendar.
std::string engine_time(int64_t secs) {
    // Formats whole seconds as UTC with a fixed nine-digit fraction, so the reader must cope with
    // nanoseconds: 0 becomes 1970-01-01T00:00:00.123456789Z.
    std::time_t t = secs;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
    return buf;
}

}  // namespace

TEST(EngineLedger, MissingOrBrokenFileReadsAsEmpty) {
    mw_test::TempDir t;
    EngineLedger missing(t.path() / "docker-objects.json");
    EXPECT_TRUE(missing.loaded().empty());
    EXPECT_FALSE(fs::exists(t.path() / "docker-objects.json"));  // nothing written until something exists

    // The first row holds text that is no JSON or has the wrong shape. The others are well-formed
    // files with one bad entry: an unknown kind, an empty name, a since that is absent or a
    // string, an id that is a number, and no engine.
    const char* broken[] = {
        "", "not json", "{\"objects\": 3}", "[1,2]", "{\"objects\": [", "\xff\xfe{}",
        R"({"objects":[{"kind":"volume","engine":"/s","name":"n","since":1}]})",
        R"({"objects":[{"kind":"container","engine":"/s","name":"","since":1}]})",
        R"({"objects":[{"kind":"container","engine":"/s","name":"n"}]})",
        R"({"objects":[{"kind":"container","engine":"/s","name":"n","since":"1"}]})",
        R"({"objects":[{"kind":"container","engine":"/s","name":"n","since":1,"id":7}]})",
        R"({"objects":[{"kind":"container","name":"n","since":1}]})",
    };
    for (const char* text : broken) {
        write_text(t.path() / "broken.json", text);
        // The file is read when the ledger is constructed, so each text needs a new object.
        EngineLedger l(t.path() / "broken.json");
        EXPECT_TRUE(l.loaded().empty()) << text;
    }
    // Good entries beside a bad one are kept.
    write_text(t.path() / "mixed.json",
               R"({"objects":[{"kind":"network","engine":"/s","name":"mf-svc-x","since":5,"id":"n1"},)"
               R"({"kind":"container","engine":"/s","since":5},)"
               R"({"kind":"container","engine":"/s","name":"marrowfen-job-1","since":6}]})");
    EngineLedger mixed(t.path() / "mixed.json");
    // The middle entry lacks a name and is dropped without disturbing its neighbours or their
    // order. The last has no id in the file, which is allowed and reads as an empty string.
    EXPECT_EQ(mixed.loaded(), (std::vector<LedgerEntry>{{EngineObject::Network, "/s", "mf-svc-x", "n1", 5},
                                                         {EngineObject::Container, "/s", "marrowfen-job-1", "", 6}}));
}

TEST(EngineLedger, EveryChangeRewritesTheWholeFile) {
    mw_test::TempDir t;
    // The state folder does not exist yet, so the first write has to create it as well.
    const auto file = t.path() / "state" / "docker-objects.json";
    {
        EngineLedger l(file);
        // Taken before the call and compared with a second reading after it, so the recorded
        // second is bracketed even if the clock ticks in between.
        const int64_t before = unix_now();
        l.intend(EngineObject::Container, "/run/e.sock", "marrowfen-job-3f2a9c1e");
        auto j = json::parse(read_text(file));
        ASSERT_EQ(j["objects"].size(), 1u);
        EXPECT_EQ(j["objects"][0]["kind"], "container");
        EXPECT_EQ(j["objects"][0]["engine"], "/run/e.sock");
        EXPECT_EQ(j["objects"][0]["name"], "marrowfen-job-3f2a9c1e");
        EXPECT_FALSE(j["objects"][0].contains("id"));  // the create has not answered yet
        EXPECT_GE(j["objects"][0]["since"].get<int64_t>(), before);
        EXPECT_LE(j["objects"][0]["since"].get<int64_t>(), unix_now());
        // Readable and writable by the owner alone, with no bits for group or others.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

        // Compared after a single change on purpose. The new file is made while the old one still
        // exists, so the two cannot share an inode, but a later rewrite could be given the freed
        // number again.
        const ino_t first = inode_of(file);
        l.created(EngineObject::Container, "/run/e.sock", "marrowfen-job-3f2a9c1e", "c0ffee");
        // A new file renamed over the old one, never the old one rewritten in place.
        EXPECT_NE(inode_of(file), first);
        l.intend(EngineObject::Network, "/run/e.sock", "mf-svc-marrowfen-job-3f2a9c1e");
        l.created(EngineObject::Network, "/run/e.sock", "mf-svc-marrowfen-job-3f2a9c1e", "n1");
        l.intend(EngineObject::Container, "/run/e.sock", "mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-db");
        l.forget(EngineObject::Container, "/run/e.sock", "mf-svc-marrowfen-job-3f2a9c1e-marrowfen-job-db");
        j = json::parse(read_text(file));
        // Three objects were announced and the service container was forgotten, which leaves the
        // job's container and the network in the order they were added.
        ASSERT_EQ(j["objects"].size(), 2u);
        EXPECT_EQ(j["objects"][0]["id"], "c0ffee");
        EXPECT_EQ(j["objects"][1]["kind"], "network");
        EXPECT_EQ(j["objects"][1]["id"], "n1");
        // No temporary is left beside the file.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"docker-objects.json"});
    }
    // The next life reads what this one left.
    EngineLedger next(file);
    ASSERT_EQ(next.loaded().size(), 2u);
    EXPECT_EQ(next.loaded()[0].id, "c0ffee");
    EXPECT_EQ(next.loaded()[1].kind, EngineObject::Network);
    // One entry is dropped by the engine's id and the other by name; either way the change reaches
    // the file.
    next.forget_id(EngineObject::Container, "/run/e.sock", "c0ffee");
    next.forget(EngineObject::Network, "/run/e.sock", "mf-svc-marrowfen-job-3f2a9c1e");
    EXPECT_TRUE(next.entries().empty());
    // An empty ledger is written as an empty list; the file is not deleted.
    EXPECT_EQ(json::parse(read_text(file)), json({{"objects", json::array()}}));
    EXPECT_EQ(next.loaded().size(), 2u);  // still what the file held at the start
}

TEST(EngineLedger, ForgettingAStaleEntrySparesANewerOneOfTheSameName) {
    mw_test::TempDir t;
    write_text(t.path() / "l.json",
               R"({"objects":[{"kind":"container","engine":"/s","name":"marrowfen-job-1","since":5,"id":"old"}]})");
    EngineLedger l(t.path() / "l.json");
    // A new run reuses the name while the entry from the earlier life is still in loaded.
    l.intend(EngineObject::Container, "/s", "marrowfen-job-1");
    l.created(EngineObject::Container, "/s", "marrowfen-job-1", "new");
    // Takes the old entry as a whole, with its id and time. Matching on the name alone would also
    // drop the record of the container that exists now.
    l.forget_entry(l.loaded()[0]);
    ASSERT_EQ(l.entries().size(), 1u);
    EXPECT_EQ(l.entries()[0].id, "new");
}

namespace {

// An engine that holds a few containers and networks and removes them on request.
struct HoldingEngine {
    // Guards the maps below: answer holds it for a whole request, and tests take it whenever they
    // fill or read them.
    std::mutex mu;
    std::map<std::string, std::string> containers;  // id -> Created
    std::map<std::string, std::string> names;       // name -> id
    std::set<std::string> networks;                 // ids
    std::map<std::string, std::string> network_names;
    // When set, a DELETE gets a 500 and removes nothing, which imitates an engine that is busy.
    bool refuse_removal = false;
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    // The handler captures this, so the struct must stay where it was built.
    standin::Engine engine{[this](const standin::Request& r) { return answer(r); }};

    standin::Reply answer(const standin::Request& r) {
        std::lock_guard lk(mu);
        const std::string v = "/v1.41";
        // The client asks for the version without a prefix; the 1.41 given here is why the other
        // targets start with /v1.41.
        if (r.target == "/version") return standin::version_reply("1.41");
        auto after = [&](const std::string& p) { return r.target.substr(v.size() + p.size()); };
        if (r.method == "GET" && r.target.starts_with(v + "/containers/")) {
            std::string key = after("/containers/");
            // Cuts the path after the key: "job1/json" becomes "job1". Without a slash the whole
            // text is kept.
            key = key.substr(0, key.find('/'));
            // An inspect may give a name or an id. Known names are turned into ids first, so the
            // reply carries the id the sweep needs for the removal.
            if (auto n = names.find(key); n != names.end()) key = n->second;
            if (!containers.contains(key)) return standin::json_reply(404, R"({"message":"No such container"})");
            return standin::json_reply(200, json({{"Id", key}, {"Created", containers[key]}}).dump());
        }
        if (r.method == "GET" && r.target.starts_with(v + "/networks/")) {
            std::string key = after("/networks/");
            if (auto n = network_names.find(key); n != network_names.end()) key = n->second;
            if (!networks.contains(key)) return standin::json_reply(404, R"({"message":"network not found"})");
            return standin::json_reply(200, json({{"Id", key}, {"Created", engine_time(unix_now())}}).dump());
        }
        // Stands before both removal branches, so a refused request leaves the maps as they were.
        if (r.method == "DELETE" && refuse_removal) return standin::json_reply(500, R"({"message":"busy"})");
        if (r.method == "DELETE" && r.target.starts_with(v + "/containers/")) {
            std::string id = after("/containers/");
            // Drops the query, so "job1?v=true&force=true&link=false" becomes "job1". Names are
            // not looked up here, so a container is removed by id or not at all.
            id = id.substr(0, id.find('?'));
            if (!containers.erase(id)) return standin::json_reply(404, R"({"message":"No such container"})");
            return standin::json_reply(204, "");
        }
        if (r.method == "DELETE" && r.target.starts_with(v + "/networks/")) {
            if (!networks.erase(after("/networks/"))) return standin::json_reply(404, R"({"message":"not found"})");
            return standin::json_reply(204, "");
        }
        return standin::json_reply(500, R"({"message":"unexpected"})");
    }
    // Picks the DELETE requests from the engine's record in the order they came, which lets a test
    // check both what was removed and in which order.
    std::vector<std::string> removals() const {
        std::vector<std::string> out;
        for (auto& t : engine.targets())
            if (t.starts_with("DELETE")) out.push_back(t);
        return out;
    }
};

}  // namespace

TEST(EngineSweep, RemovesWhatTheLedgerListsAndNothingElse) {
    mw_test::TempDir t;
    HoldingEngine he;
    const std::string s = he.engine.socket_path();
    // Half a minute back, so that containers can be dated before and after the recorded moment
    // without lying in the future.
    const int64_t since = unix_now() - 30;
    {
        std::lock_guard lk(he.mu);
        he.containers = {{"job1", engine_time(since)},
                         {"svc1", engine_time(since)},
                         {"made-late", engine_time(since + 1)},    // its create answer was lost
                         {"theirs", engine_time(since - 600)},     // another node's, same name
                         {"bystander", engine_time(since)}};       // never recorded
        // Just the entries without an id depend on a name. The container found for one was created
        // a second after its entry and counts as ours; the other is ten minutes older than its
        // entry, so it must belong to someone else.
        he.names = {{"mf-svc-a-late", "made-late"}, {"marrowfen-job-b", "theirs"}};
        he.networks = {"net1"};
    }
    const auto file = t.path() / "docker-objects.json";
    // Networks listed first on purpose: the sweep still removes containers before them.
    write_text(file, json({{"objects",
                            {{{"kind", "network"}, {"engine", s}, {"name", "mf-svc-a"}, {"since", since}, {"id", "net1"}},
                             {{"kind", "container"}, {"engine", s}, {"name", "marrowfen-job-a"}, {"since", since}, {"id", "job1"}},
                             {{"kind", "container"}, {"engine", s}, {"name", "mf-svc-a-db"}, {"since", since}, {"id", "svc1"}},
                             {{"kind", "container"}, {"engine", s}, {"name", "mf-svc-a-late"}, {"since", since}},
                             {{"kind", "container"}, {"engine", s}, {"name", "marrowfen-job-b"}, {"since", since}},
                             {{"kind", "container"}, {"engine", s}, {"name", "marrowfen-job-gone"}, {"since", since}, {"id", "gone"}},
                             {{"kind", "container"}, {"engine", s}, {"name", "never-made"}, {"since", since}}}}})
                         .dump());
    EngineLedger l(file);
    ASSERT_EQ(l.loaded().size(), 7u);
    // loaded does not change while the sweep forgets entries, so it can serve as the list being
    // walked.
    auto rep = run_sync(sweep_engine_leftovers(l, l.loaded()));
    // The four counts add up to the seven entries: 4 removed, 2 vanished, 1 left alone and 0 kept.
    EXPECT_EQ(rep.removed, 4u);     // job1, svc1, made-late, net1
    EXPECT_EQ(rep.vanished, 2u);    // gone, never-made
    EXPECT_EQ(rep.left_alone, 1u);  // theirs
    EXPECT_EQ(rep.kept, 0u);
    const std::string v = "/v1.41";
    // The entry with the id gone still costs a DELETE, whose 404 makes it count as vanished.
    // never-made has no id and its name is unknown to the engine, so no removal is sent for it.
    EXPECT_EQ(he.removals(), (std::vector<std::string>{"DELETE " + v + "/containers/job1?v=true&force=true&link=false",
                                                       "DELETE " + v + "/containers/svc1?v=true&force=true&link=false",
                                                       "DELETE " + v + "/containers/made-late?v=true&force=true&link=false",
                                                       "DELETE " + v + "/containers/gone?v=true&force=true&link=false",
                                                       "DELETE " + v + "/networks/net1"}));
    std::lock_guard lk(he.mu);
    EXPECT_EQ(he.containers.size(), 2u);
    EXPECT_TRUE(he.containers.contains("theirs"));
    EXPECT_TRUE(he.containers.contains("bystander"));
    EXPECT_TRUE(he.networks.empty());
    // The entry for the foreign container is dropped too: once it is known not to be ours, there
    // is nothing left to retry.
    EXPECT_TRUE(l.entries().empty());
    EXPECT_EQ(json::parse(read_text(file))["objects"].size(), 0u);
}

TEST(EngineSweep, AnUnreachableOrRefusingEngineKeepsTheEntries) {
    mw_test::TempDir t;
    HoldingEngine he;
    {
        std::lock_guard lk(he.mu);
        he.containers = {{"job1", engine_time(unix_now())}};
        he.refuse_removal = true;
    }
    const auto file = t.path() / "docker-objects.json";
    // Two kinds of failure: the first entry names a socket that does not exist, the second an
    // engine that answers a removal with 500.
    write_text(file, json({{"objects",
                            {{{"kind", "container"}, {"engine", (t.path() / "no.sock").string()}, {"name", "marrowfen-job-a"},
                              {"since", 1}, {"id", "x"}},
                             {{"kind", "container"}, {"engine", he.engine.socket_path()}, {"name", "marrowfen-job-b"},
                              {"since", 1}, {"id", "job1"}}}}})
                         .dump());
    EngineLedger l(file);
    auto rep = run_sync(sweep_engine_leftovers(l, l.loaded()));
    EXPECT_EQ(rep.kept, 2u);
    EXPECT_EQ(rep.removed, 0u);
    EXPECT_EQ(l.entries(), l.loaded());
    // A second ledger opened on the same file shows that the entries survived on disk and not
    // merely in memory.
    EXPECT_EQ(EngineLedger(file).loaded(), l.loaded());  // still on disk for the next start
}

TEST(EngineLedger, ServicesAreRecordedWhileTheyExist) {
    mw_test::TempDir t;
    int creates = 0;
    bool refuse_removal = false;
    // A copy of the ledger is taken when a container create arrives, so the test can look back at
    // what was on record at that moment.
    std::vector<std::vector<LedgerEntry>> seen_at_create;
    // Declared before the engine, whose handler uses it by reference, so it is still alive when
    // the engine is destroyed.
    std::shared_ptr<EngineLedger> ledger = std::make_shared<EngineLedger>(t.path() / "l.json");
    standin::Engine e([&](const standin::Request& r) {
        if (r.target == "/version") return standin::version_reply("1.41");
        if (r.method == "GET" && r.target.find("/networks/") != std::string::npos)
            return standin::json_reply(404, R"({"message":"network not found"})");
        if (r.target.ends_with("/networks/create")) return standin::json_reply(201, R"({"Id":"net1"})");
        if (r.target.find("/images/create") != std::string::npos) {
            // A pull is answered with a stream of JSON lines, so the reply is given as chunks
            // instead of one body.
            standin::Reply p;
            p.chunks = {"{\"status\":\"ok\"}\n"};
            return p;
        }
        if (r.target.find("/containers/create") != std::string::npos) {
            seen_at_create.push_back(ledger->entries());
            ++creates;
            // The count runs across both starts in this test: the first start makes creates 1 and
            // 2, so the third is service db of the second start.
            if (creates == 3) return standin::json_reply(409, R"({"message":"name in use"})");
            return standin::json_reply(201, R"({"Id":"c-)" + std::to_string(creates) + R"("})");
        }
        if (r.method == "DELETE" && refuse_removal) return standin::json_reply(500, R"({"message":"busy"})");
        return standin::json_reply(204, "");
    });
    const std::string s = e.socket_path();
    auto d = *DockerClient::connect(s);
    mw_compute::job::JobService db{"db", "mf/db:1", {}, {}, std::nullopt};
    mw_compute::job::JobService cache{"cache", "mf/cache:1", {}, {}, std::nullopt};
    const std::string net = "mf-svc-marrowfen-job-3f2a9c1e";
    auto set = run_sync(start_job_services(d, "3f2a9c1e-0000", {db, cache}, net, false, {}, {}, ledger));
    ASSERT_TRUE(set) << set.error().message;
    // Each name is on record before its create request reaches the engine.
    ASSERT_EQ(seen_at_create.size(), 2u);
    // The newest entry is the container about to be created, still without an id. The oldest is
    // the network, which already has one because it was created before the containers.
    EXPECT_EQ(seen_at_create[0].back().name, net + "-marrowfen-job-db");
    EXPECT_EQ(seen_at_create[0].back().id, "");
    EXPECT_EQ(seen_at_create[0].front().id, "net1");
    auto ids = [](const std::vector<LedgerEntry>& es) {
        std::vector<std::string> out;
        for (const auto& x : es) out.push_back(x.id);
        return out;
    };
    EXPECT_EQ(ids(ledger->entries()), (std::vector<std::string>{"net1", "c-1", "c-2"}));

    // A removal the engine refuses stays on record for the next start's sweep.
    refuse_removal = true;
    // The set still knows its objects after a refused teardown, so calling it again below repeats
    // the removals and succeeds.
    run_sync(set->teardown(d));
    EXPECT_EQ(ids(ledger->entries()), (std::vector<std::string>{"net1", "c-1", "c-2"}));
    refuse_removal = false;
    run_sync(set->teardown(d));
    EXPECT_TRUE(ledger->entries().empty());

    // A create that fails leaves no entry behind, and the partial set's teardown clears the rest.
    auto failed = run_sync(start_job_services(d, "3f2a9c1e-0000", {db, cache}, net, false, {}, {}, ledger));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed to create service db");
    // The second start had made its network before the refused create, so an empty ledger means
    // that both the network's entry and the announced container's were cleared.
    EXPECT_TRUE(ledger->entries().empty());
}
