/*
 * Reads the triggers of a workflow from its parsed YAML and decides whether an event or a point in
 * time should start it. enable_trigger fills the member of WorkflowTriggers that belongs to a
 * trigger name; matches later holds an event against those members, where an unset member means
 * the trigger is off. Branch and tag names go through filter_test and glob_match. For schedules
 * the work is split: matches only says that a schedule is set, and cron_due tests one expression
 * against an instant.
 */
#include "mw_workflow/workflow_triggers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "mw_core/identity.hpp"

namespace mw_compute::workflow {

namespace {
// Only a YAML boolean counts; the quoted text "true" is a string and gives false.
bool is_true(const YamlValue* v) { return v && v->kind == YamlValue::Kind::Bool && v->boolean; }
}  // namespace

// A missing node or one that is not a mapping gives an empty filter, which lets every name
// through.
BranchFilter parse_branch_filter(const YamlValue* node) {
    BranchFilter f;
    if (!node || !node->is_mapping()) return f;
    f.branches = yaml_string_list(node->get("branches"));
    f.branches_ignore = yaml_string_list(node->get("branches-ignore"));
    f.tags = yaml_string_list(node->get("tags"));
    f.tags_ignore = yaml_string_list(node->get("tags-ignore"));
    return f;
}

// An input whose spec is not a mapping, such as a name with nothing after it, is still kept: it is
// not required and has no default.
std::map<std::string, WorkflowCallInput> parse_input_specs(const YamlValue* node) {
    std::map<std::string, WorkflowCallInput> out;
    const YamlValue* inputs = node ? node->get("inputs") : nullptr;
    if (!inputs || !inputs->is_mapping()) return out;
    for (const auto& [k, v] : inputs->entries) {
        auto name = yaml_scalar_string(k);
        if (!name) continue;
        WorkflowCallInput in;
        if (v.is_mapping()) {
            in.required = is_true(v.get("required"));
            in.default_value = yaml_scalar_string(v.get("default"));
        }
        out.insert_or_assign(std::move(*name), std::move(in));
    }
    return out;
}

// The member is set even when node is null, because having a value is what turns the trigger on. A
// second call for the same name replaces the earlier settings, and an unknown name changes
// nothing.
void enable_trigger(WorkflowTriggers& t, std::string_view name, const YamlValue* node) {
    if (name == "push") {
        t.push = parse_branch_filter(node);
    } else if (name == "pull_request") {
        t.pull_request = parse_branch_filter(node);
    } else if (name == "workflow_dispatch") {
        t.workflow_dispatch = parse_input_specs(node);
    } else if (name == "workflow_call") {
        WorkflowCallDef def;
        if (node && node->is_mapping()) {
            def.inputs = parse_input_specs(node);
            // A secret listed without a mapping is still recorded, as not required.
            if (const YamlValue* secrets = node->get("secrets"); secrets && secrets->is_mapping()) {
                for (const auto& [k, v] : secrets->entries)
                    if (auto s = yaml_scalar_string(k))
                        def.secrets.insert_or_assign(std::move(*s), v.is_mapping() && is_true(v.get("required")));
            }
            def.outputs = parse_string_map(node->get("outputs"));
        }
        t.workflow_call = std::move(def);
    } else if (name == "workflow_run") {
        WorkflowRunDef def;
        if (node && node->is_mapping()) {
            def.workflows = yaml_string_list(node->get("workflows"));
            def.types = yaml_string_list(node->get("types"));
            def.filter = parse_branch_filter(node);
        }
        t.workflow_run = std::move(def);
    } else if (name == "schedule") {
        std::vector<ScheduleDef> out;
        // Serves both forms, a single mapping and a list of them. Entries without a scalar cron
        // are dropped, so schedule can be set and yet hold an empty list.
        auto add = [&](const YamlValue& entry) {
            if (!entry.is_mapping()) return;
            if (auto cron = yaml_scalar_string(entry.get("cron"))) out.push_back({mw_core::identity::trim(*cron)});
        };
        if (node && node->is_mapping()) add(*node);
        if (node && node->is_sequence())
            for (const auto& item : node->items) add(item);
        t.schedule = std::move(out);
    }
}

namespace {

// Ignore list first; an empty select list matches only when the other kind names nothing.
bool filter_test(std::string_view name, const std::vector<std::string>& ignore, const std::vector<std::string>& select,
                 const std::vector<std::string>& other_a, const std::vector<std::string>& other_b) {
    for (const auto& p : ignore)
        if (glob_match(p, name)) return false;
    // With only a tags list given, a push to a branch ends here and is refused, since the other
    // kind names something. With only branches-ignore given, a branch that was not ignored passes.
    if (select.empty()) return other_a.empty() && other_b.empty();
    for (const auto& p : select)
        if (glob_match(p, name)) return true;
    return false;
}

bool branch_test(const BranchFilter& f, std::string_view branch) {
    return filter_test(branch, f.branches_ignore, f.branches, f.tags, f.tags_ignore);
}

// Joins the lambdas into one callable from which std::visit picks by event type; without the using
// line the inherited call operators would be ambiguous.
template <class... F>
struct Visit : F... {
    using F::operator()...;
};

// Blanks around the number and one leading plus are accepted. A value that does not fit 32 bits,
// such as 4294967296, gives nothing.
std::optional<uint32_t> read_u32(std::string_view s) {
    std::string t = mw_core::identity::trim(s);
    std::string_view v = t;
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

// Steps count from the start of the range, so 10-40/15 is due at 10, 25 and 40. A malformed item,
// a reversed range or a bound above maximum is simply not due; no error is raised.
bool cron_item_due(std::string_view item, uint32_t value, uint32_t maximum) {
    if (item.empty()) return false;
    uint32_t step = 1;
    std::string_view base = item;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
        auto s = read_u32(item.substr(slash + 1));
        // A zero step must stop here, as it would divide by zero in the remainder below.
        if (!s || *s == 0) return false;
        step = *s;
        base = item.substr(0, slash);
    }
    uint32_t start = 0, end = maximum;
    if (base.empty() || base == "*") {
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
        auto a = read_u32(base.substr(0, dash));
        auto b = read_u32(base.substr(dash + 1));
        if (!a || !b || *a > *b || *b > maximum) return false;
        start = *a, end = *b;
    } else {
        auto n = read_u32(base);
        if (!n || *n > maximum) return false;
        start = end = *n;
    }
    return start <= value && value <= end && (value - start) % step == 0;
}

}  // namespace

bool WorkflowTriggers::matches(const WorkflowEvent& event) const {
    return std::visit(
        Visit{
            [&](const PushEvent& e) { return push && branch_test(*push, e.branch); },
            [&](const TagEvent& e) {
                // The mirror of branch_test: the tag lists decide, and the branch lists are the
                // other kind.
                return push && filter_test(e.tag, push->tags_ignore, push->tags, push->branches, push->branches_ignore);
            },
            [&](const PullRequestEvent& e) { return pull_request && branch_test(*pull_request, e.branch); },
            [&](const DispatchEvent&) { return workflow_dispatch.has_value(); },
            [&](const ScheduleEvent&) { return schedule.has_value(); },
            [&](const WorkflowRunEvent& e) {
                if (!workflow_run) return false;
                bool named = false;
                // The finished run may be listed by workflow name or by file. An empty list names
                // no run, so the trigger then never matches.
                for (const auto& w : workflow_run->workflows) named = named || w == e.workflow || w == e.file;
                if (!named) return false;
                if (!workflow_run->types.empty() &&
                    std::find(workflow_run->types.begin(), workflow_run->types.end(), "completed") ==
                        workflow_run->types.end())
                    return false;
                return branch_test(workflow_run->filter, e.branch);
            },
        },
        event);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern == "**" || pattern == "*") return true;
    if (pattern.ends_with("/**")) {
        std::string_view base = pattern.substr(0, pattern.size() - 3);
        return text == base || (text.size() > base.size() && text.starts_with(base) && text[base.size()] == '/');
    }
    if (pattern.ends_with("/*")) {
        std::string_view base = pattern.substr(0, pattern.size() - 2);
        if (text.size() <= base.size() + 1 || !text.starts_with(base) || text[base.size()] != '/') return false;
        return text.substr(base.size() + 1).find('/') == std::string_view::npos;
    }
    if (pattern.find('*') == std::string_view::npos) return pattern == text;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t star; (star = pattern.find('*', start)) != std::string_view::npos; start = star + 1)
        pieces.push_back(pattern.substr(start, star - start));
    pieces.push_back(pattern.substr(start));
    if (!text.starts_with(pieces.front())) return false;
    // The front piece is cut off before the last one is tested, so the two cannot share
    // characters: ab*ba refuses aba, where only "a" is left after "ab".
    std::string_view rest = text.substr(pieces.front().size());
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        if (pieces[i].empty()) continue;
        // Taking the leftmost place leaves the longest rest for the pieces that follow, so no
        // backtracking is needed.
        size_t at = rest.find(pieces[i]);
        if (at == std::string_view::npos) return false;
        rest = rest.substr(at + pieces[i].size());
    }
    return rest.ends_with(pieces.back());
}

// The items are alternatives, and a bad one does not spoil the others: "x,5" is still due at 5.
bool cron_field_due(std::string_view field, uint32_t value, uint32_t maximum) {
    size_t start = 0;
    for (;;) {
        size_t comma = field.find(',', start);
        std::string item = mw_core::identity::trim(field.substr(start, comma == std::string_view::npos ? field.npos : comma - start));
        if (cron_item_due(item, value, maximum)) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// Seconds are not looked at, so the answer holds for the whole minute and a caller that asks twice
// within it gets true twice.
bool cron_due(std::string_view expression, const mw_core::time::UtcTime& instant) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < expression.size()) {
        while (i < expression.size() && space(expression[i])) ++i;
        size_t b = i;
        while (i < expression.size() && !space(expression[i])) ++i;
        if (i > b) fields.push_back(expression.substr(b, i - b));
    }
    if (fields.size() != 5) return false;

    // Civil date of the instant (proleptic Gregorian, UTC).
    int64_t secs = instant.secs;
    // Rounds down before 1970 too: secs of -1 gives day -1 and second 86399 of that day, where
    // plain division would give day 0 and a negative time.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t of_day = secs - days * 86400;
    auto minute = static_cast<uint32_t>(of_day / 60 % 60);
    auto hour = static_cast<uint32_t>(of_day / 3600);
    auto weekday = static_cast<uint32_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    // Years are counted from 1 March here, which puts the leap day last. Traced for day 0: z is
    // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1 of month 1.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    auto day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    auto month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);

    // Sunday is 0 and is tried again as 7, so a field of "7" is due on Sunday as well.
    bool dow = cron_field_due(fields[4], weekday, 6) || (weekday == 0 && cron_field_due(fields[4], 7, 7));
    return cron_field_due(fields[0], minute, 59) && cron_field_due(fields[1], hour, 23) &&
           cron_field_due(fields[2], day, 31) && cron_field_due(fields[3], month, 12) && dow;
}

}  // namespace mw_compute::workflow
