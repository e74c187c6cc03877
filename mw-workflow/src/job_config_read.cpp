// Readers of job configurations. The single-job file and the JSON form are both read into the
// workflow engine's YAML value tree and then through one set of record tables, so the two forms
// share keys, required keys and defaults; they differ only where YAML and JSON differ (a YAML
// scalar is text wherever text is expected, a YAML key without a value is an empty list, map or
// record, and YAML errors carry their position).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <span>

#include "mw_workflow/job_config.hpp"
#include "mw_workflow/workflow_yaml.hpp"
#include "mw_core/identity.hpp"

namespace mw_compute::job {

using workflow::YamlNumber;
using workflow::YamlValue;
using K = YamlValue::Kind;

namespace {

// Nesting bound of both forms: far above any real configuration, low enough that a hostile
// document cannot exhaust the stack.
constexpr size_t kMaxConfigDepth = 128;

enum class Form { Yaml, Json };

using Status = std::expected<void, ContextError>;

class Reader {
public:
    explicit Reader(Form form) : form_(form) {}
    Form form() const { return form_; }

    std::unexpected<ContextError> fail(const YamlValue& at, std::string msg) const {
        if (form_ == Form::Yaml && at.line != 0) msg += " " + at.position();
        return std::unexpected(ContextError(std::move(msg)));
    }

    std::unexpected<ContextError> invalid_type(const YamlValue& v, std::string_view expected) const {
        return fail(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
    }

    // A YAML key without a value, which stands for an empty list, map or record.
    bool empty_node(const YamlValue& v) const { return form_ == Form::Yaml && v.is_empty_node(); }
    bool is_null(const YamlValue& v) const { return v.kind == K::Null; }

    std::expected<std::string, ContextError> text(const YamlValue& v) const {
        if (v.kind == K::String) return v.text;
        if (form_ == Form::Yaml) {
            // Every YAML scalar is its literal text where text is expected: numbers, booleans and
            // the null forms included.
            if (v.kind == K::Null || v.kind == K::Bool || v.kind == K::Number) return v.literal;
            if (v.kind == K::Tagged && !v.items.empty() && v.items.front().kind != K::Sequence &&
                v.items.front().kind != K::Mapping)
                return v.literal;
        }
        return invalid_type(v, "a string");
    }

    std::expected<std::optional<std::string>, ContextError> optional_text(const YamlValue& v) const {
        if (is_null(v)) return std::optional<std::string>();
        auto t = text(v);
        if (!t) return std::unexpected(t.error());
        return std::optional<std::string>(std::move(*t));
    }

    std::expected<bool, ContextError> boolean(const YamlValue& v) const {
        if (v.kind == K::Bool) return v.boolean;
        return invalid_type(v, "a boolean");
    }

    template <class T>
    std::expected<T, ContextError> integer(const YamlValue& v) const {
        const std::string name = fmt::format("{}{}", std::is_signed_v<T> ? "i" : "u", sizeof(T) * 8);
        if (v.kind != K::Number || v.number.kind == YamlNumber::Kind::Float) return invalid_type(v, name);
        if (v.number.kind == YamlNumber::Kind::Unsigned) {
            if (v.number.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return fail(v, fmt::format("invalid value: integer `{}`, expected {}", v.number.u, name));
            return static_cast<T>(v.number.u);
        }
        if constexpr (std::is_signed_v<T>) {
            if (v.number.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v.number.i);
        }
        return fail(v, fmt::format("invalid value: integer `{}`, expected {}", v.number.i, name));
    }

    template <class T>
    std::expected<std::optional<T>, ContextError> optional_integer(const YamlValue& v) const {
        if (is_null(v)) return std::optional<T>();
        auto n = integer<T>(v);
        if (!n) return std::unexpected(n.error());
        return std::optional<T>(*n);
    }

    std::expected<std::map<std::string, std::string>, ContextError> string_map(const YamlValue& v) const {
        std::map<std::string, std::string> out;
        if (empty_node(v)) return out;
        if (!v.is_mapping()) return invalid_type(v, "a map");
        for (const auto& [k, x] : v.entries) {
            auto key = text(k);
            if (!key) return std::unexpected(key.error());
            auto value = text(x);
            if (!value) return std::unexpected(value.error());
            // A name given twice: the later value wins.
            out.insert_or_assign(std::move(*key), std::move(*value));
        }
        return out;
    }

    template <class T, class F>
    std::expected<std::vector<T>, ContextError> list(const YamlValue& v, F&& item) const {
        std::vector<T> out;
        if (empty_node(v)) return out;
        if (!v.is_sequence()) return invalid_type(v, "a sequence");
        out.reserve(v.items.size());
        for (const auto& x : v.items) {
            auto r = item(x);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }

private:
    static std::string describe(const YamlValue& v) {
        switch (v.kind) {
            case K::Null: return "null";
            case K::Bool: return fmt::format("boolean `{}`", v.boolean);
            case K::String: return fmt::format("string {}", workflow::quote_text(v.text));
            case K::Number:
                switch (v.number.kind) {
                    case YamlNumber::Kind::Unsigned: return fmt::format("integer `{}`", v.number.u);
                    case YamlNumber::Kind::Negative: return fmt::format("integer `{}`", v.number.i);
                    case YamlNumber::Kind::Float: return fmt::format("floating point `{}`", v.number.f);
                }
                return "number";
            case K::Sequence: return "sequence";
            case K::Mapping: return "map";
            case K::Tagged: return fmt::format("tagged value {}", v.text);
        }
        return "value";
    }

    Form form_;
};

// One key of a record: its name, whether it must be present, and how its value is read into R.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    Status (*read)(const Reader&, const YamlValue&, R&);
};

// Reads a record the way its fields are declared: keys matched exactly, unknown keys skipped
// with their whole value, a key given twice refused, values read in document order, and then
// the first missing required key reported. A YAML key without a value is an empty record.
template <class R>
std::expected<R, ContextError> read_record(const Reader& rd, const YamlValue& v, std::string_view record,
                                           std::span<const Field<R>> fields) {
    static const YamlValue kEmpty = [] {
        YamlValue m;
        m.kind = K::Mapping;
        return m;
    }();
    const YamlValue* map = &v;
    if (rd.empty_node(v)) map = &kEmpty;
    else if (!v.is_mapping()) return rd.invalid_type(v, fmt::format("struct {}", record));
    R out{};
    uint64_t seen = 0;
    for (const auto& [k, x] : map->entries) {
        if (k.kind != K::String) continue;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != k.text) continue;
            if (seen & (uint64_t{1} << i)) return rd.fail(k, fmt::format("duplicate field `{}`", fields[i].key));
            seen |= uint64_t{1} << i;
            if (auto r = fields[i].read(rd, x, out); !r) return std::unexpected(r.error());
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !(seen & (uint64_t{1} << i)))
            return rd.fail(v, fmt::format("missing field `{}`", fields[i].key));
    return out;
}

// Stores a read value into a member, or passes the error on.
template <class T, class U>
Status put(std::expected<T, ContextError> r, U& member) {
    if (!r) return std::unexpected(r.error());
    member = std::move(*r);
    return {};
}

std::expected<PortBinding, ContextError> read_port(const Reader& rd, const YamlValue& v) {
    static constexpr Field<PortBinding> kFields[] = {
        {"container", true, [](const Reader& r, const YamlValue& x, PortBinding& o) { return put(r.integer<uint16_t>(x), o.container); }},
        {"host", false, [](const Reader& r, const YamlValue& x, PortBinding& o) { return put(r.optional_integer<uint16_t>(x), o.host); }},
        {"ip", false, [](const Reader& r, const YamlValue& x, PortBinding& o) { return put(r.optional_text(x), o.ip); }},
    };
    return read_record<PortBinding>(rd, v, "PortBinding", kFields);
}

std::expected<std::vector<PortBinding>, ContextError> read_ports(const Reader& rd, const YamlValue& v) {
    return rd.list<PortBinding>(v, [&](const YamlValue& x) { return read_port(rd, x); });
}

std::expected<JobVolume, ContextError> read_volume(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobVolume> kFields[] = {
        {"source", false, [](const Reader& r, const YamlValue& x, JobVolume& o) { return put(r.optional_text(x), o.source); }},
        {"target", true, [](const Reader& r, const YamlValue& x, JobVolume& o) { return put(r.text(x), o.target); }},
        {"read_only", true, [](const Reader& r, const YamlValue& x, JobVolume& o) { return put(r.boolean(x), o.read_only); }},
    };
    return read_record<JobVolume>(rd, v, "JobVolume", kFields);
}

std::expected<ContainerResources, ContextError> read_resources(const Reader& rd, const YamlValue& v) {
    static constexpr Field<ContainerResources> kFields[] = {
        {"nano_cpus", false, [](const Reader& r, const YamlValue& x, ContainerResources& o) { return put(r.optional_integer<int64_t>(x), o.nano_cpus); }},
        {"memory_bytes", false, [](const Reader& r, const YamlValue& x, ContainerResources& o) { return put(r.optional_integer<int64_t>(x), o.memory_bytes); }},
        {"shm_bytes", false, [](const Reader& r, const YamlValue& x, ContainerResources& o) { return put(r.optional_integer<int64_t>(x), o.shm_bytes); }},
    };
    return read_record<ContainerResources>(rd, v, "ContainerResources", kFields);
}

std::expected<JobContainerCredentials, ContextError> read_credentials(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobContainerCredentials> kFields[] = {
        {"username", true, [](const Reader& r, const YamlValue& x, JobContainerCredentials& o) { return put(r.text(x), o.username); }},
        {"password", true, [](const Reader& r, const YamlValue& x, JobContainerCredentials& o) { return put(r.text(x), o.password); }},
    };
    return read_record<JobContainerCredentials>(rd, v, "JobContainerCredentials", kFields);
}

std::expected<ServiceHealth, ContextError> read_health(const Reader& rd, const YamlValue& v) {
    static constexpr Field<ServiceHealth> kFields[] = {
        {"cmd", true, [](const Reader& r, const YamlValue& x, ServiceHealth& o) { return put(r.text(x), o.cmd); }},
        {"interval_secs", true, [](const Reader& r, const YamlValue& x, ServiceHealth& o) { return put(r.integer<uint64_t>(x), o.interval_secs); }},
        {"timeout_secs", true, [](const Reader& r, const YamlValue& x, ServiceHealth& o) { return put(r.integer<uint64_t>(x), o.timeout_secs); }},
        {"retries", true, [](const Reader& r, const YamlValue& x, ServiceHealth& o) { return put(r.integer<uint32_t>(x), o.retries); }},
    };
    return read_record<ServiceHealth>(rd, v, "ServiceHealth", kFields);
}

// An optional record: null (any YAML null form, or a key without a value) is absent.
template <class T, class F>
std::expected<std::optional<T>, ContextError> optional_record(const Reader& rd, const YamlValue& v, F read) {
    if (rd.is_null(v)) return std::optional<T>();
    auto r = read(rd, v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

std::expected<JobContainer, ContextError> read_container(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobContainer> kFields[] = {
        {"image", true, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(r.text(x), o.image); }},
        {"credentials", false, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(optional_record<JobContainerCredentials>(r, x, read_credentials), o.credentials); }},
        {"env", false, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(r.string_map(x), o.env); }},
        {"ports", false, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(read_ports(r, x), o.ports); }},
        {"volumes", false, [](const Reader& r, const YamlValue& x, JobContainer& o) {
             return put(r.list<JobVolume>(x, [&](const YamlValue& e) { return read_volume(r, e); }), o.volumes);
         }},
        {"resources", false, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(read_resources(r, x), o.resources); }},
        {"options", false, [](const Reader& r, const YamlValue& x, JobContainer& o) { return put(r.text(x), o.options); }},
    };
    return read_record<JobContainer>(rd, v, "JobContainer", kFields);
}

std::expected<JobService, ContextError> read_service(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobService> kFields[] = {
        {"name", true, [](const Reader& r, const YamlValue& x, JobService& o) { return put(r.text(x), o.name); }},
        {"image", true, [](const Reader& r, const YamlValue& x, JobService& o) { return put(r.text(x), o.image); }},
        {"env", false, [](const Reader& r, const YamlValue& x, JobService& o) { return put(r.string_map(x), o.env); }},
        {"ports", false, [](const Reader& r, const YamlValue& x, JobService& o) { return put(read_ports(r, x), o.ports); }},
        {"health", false, [](const Reader& r, const YamlValue& x, JobService& o) { return put(optional_record<ServiceHealth>(r, x, read_health), o.health); }},
    };
    return read_record<JobService>(rd, v, "JobService", kFields);
}

constexpr std::string_view kVariants = "one of `success`, `failure`, `always`, `cancelled`, `expr`";

std::optional<RunCondition> plain_condition(std::string_view name) {
    if (name == "success") return RunCondition::success();
    if (name == "failure") return RunCondition::failure();
    if (name == "always") return RunCondition::always();
    if (name == "cancelled") return RunCondition::cancelled();
    return std::nullopt;
}

// A variant name as text, or the record's type error.
std::expected<RunCondition, ContextError> read_condition(const Reader& rd, const YamlValue& v) {
    auto unknown = [&](const YamlValue& at, const std::string& name) {
        return rd.fail(at, fmt::format("unknown variant `{}`, expected {}", name, kVariants));
    };
    if (v.is_mapping()) {
        if (v.entries.size() != 1) return rd.invalid_type(v, "enum RunCondition");
        const auto& [k, x] = v.entries.front();
        auto name = rd.text(k);
        if (!name) return std::unexpected(name.error());
        if (*name != "expr") {
            if (plain_condition(*name)) return rd.fail(k, "invalid type: newtype variant, expected unit variant");
            return unknown(k, *name);
        }
        auto expr = rd.text(x);
        if (!expr) return std::unexpected(expr.error());
        return RunCondition::of_expr(std::move(*expr));
    }
    if (v.kind == K::Sequence || (rd.form() == Form::Json && v.kind != K::String))
        return rd.invalid_type(v, "enum RunCondition");
    auto name = rd.text(v);
    if (!name) return std::unexpected(name.error());
    if (auto c = plain_condition(*name)) return *c;
    if (*name == "expr") return rd.fail(v, "invalid type: unit variant, expected newtype variant");
    return unknown(v, *name);
}

std::expected<JobStep, ContextError> read_step(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobStep> kFields[] = {
        {"name", true, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(r.text(x), o.name); }},
        {"run", true, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(r.text(x), o.run); }},
        {"condition", false, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(read_condition(r, x), o.condition); }},
        {"continue_on_error", false, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(r.boolean(x), o.continue_on_error); }},
        {"working_directory", false, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(r.optional_text(x), o.working_directory); }},
        {"id", false, [](const Reader& r, const YamlValue& x, JobStep& o) { return put(r.optional_text(x), o.id); }},
    };
    return read_record<JobStep>(rd, v, "JobStep", kFields);
}

std::expected<JobConfig, ContextError> read_config(const Reader& rd, const YamlValue& v) {
    static constexpr Field<JobConfig> kFields[] = {
        {"name", true, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.text(x), o.name); }},
        {"steps", true, [](const Reader& r, const YamlValue& x, JobConfig& o) {
             return put(r.list<JobStep>(x, [&](const YamlValue& e) { return read_step(r, e); }), o.steps);
         }},
        {"docker_image", true, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.text(x), o.docker_image); }},
        {"timeout_secs", true, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.integer<uint64_t>(x), o.timeout_secs); }},
        {"env", false, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.string_map(x), o.env); }},
        {"secrets", false, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.string_map(x), o.secrets); }},
        {"artifacts", false, [](const Reader& r, const YamlValue& x, JobConfig& o) {
             return put(r.list<std::string>(x, [&](const YamlValue& e) { return r.text(e); }), o.artifacts);
         }},
        {"outputs", false, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.string_map(x), o.outputs); }},
        {"services", false, [](const Reader& r, const YamlValue& x, JobConfig& o) {
             return put(r.list<JobService>(x, [&](const YamlValue& e) { return read_service(r, e); }), o.services);
         }},
        {"container", false, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(optional_record<JobContainer>(r, x, read_container), o.container); }},
        {"job_token", false, [](const Reader& r, const YamlValue& x, JobConfig& o) { return put(r.text(x), o.job_token); }},
    };
    return read_record<JobConfig>(rd, v, "JobConfig", kFields);
}

// Builds the value tree from JSON events, keeping a key given twice as a second entry (records
// refuse it, maps let the later value win) and refusing deep nesting before it is built.
class JsonTreeSax {
public:
    bool null() { return put(YamlValue::null()); }
    bool boolean(bool b) { return put(YamlValue::of_bool(b)); }
    bool number_integer(int64_t v) {
        YamlValue n;
        n.kind = K::Number;
        n.number.kind = v < 0 ? YamlNumber::Kind::Negative : YamlNumber::Kind::Unsigned;
        n.number.i = v;
        n.number.u = v < 0 ? 0 : static_cast<uint64_t>(v);
        return put(std::move(n));
    }
    bool number_unsigned(uint64_t v) { return put(YamlValue::of_unsigned(v)); }
    bool number_float(double v, const std::string&) {
        YamlValue n;
        n.kind = K::Number;
        n.number.kind = YamlNumber::Kind::Float;
        n.number.f = v;
        return put(std::move(n));
    }
    bool string(std::string& s) { return put(YamlValue::of_string(std::move(s))); }
    bool binary(nlohmann::json::binary_t&) { return put(YamlValue::null()); }
    bool start_object(std::size_t) { return open(K::Mapping); }
    bool start_array(std::size_t) { return open(K::Sequence); }
    bool key(std::string& k) {
        key_ = YamlValue::of_string(std::move(k));
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        // The library's "[json.exception.parse_error.101] " prefix says nothing to a reader.
        if (auto p = error_.find("] "); error_.starts_with("[json.exception") && p != std::string::npos)
            error_ = error_.substr(p + 2);
        return false;
    }

    std::optional<YamlValue> root;
    std::string error_;

private:
    bool open(K kind) {
        if (stack_.size() >= kMaxConfigDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        YamlValue v;
        v.kind = kind;
        stack_.push_back(Open{std::move(v), std::move(key_)});
        return true;
    }
    bool close() {
        Open top = std::move(stack_.back());
        stack_.pop_back();
        key_ = std::move(top.key);
        return put(std::move(top.value));
    }
    bool put(YamlValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        YamlValue& top = stack_.back().value;
        if (top.kind == K::Sequence) top.items.push_back(std::move(v));
        else top.entries.emplace_back(std::move(key_), std::move(v));
        return true;
    }

    struct Open {
        YamlValue value;
        YamlValue key;  // the parent's key under which this container goes
    };
    std::vector<Open> stack_;
    YamlValue key_;
};

}  // namespace

std::optional<RunCondition> RunCondition::parse(std::string_view text) {
    std::string t = workflow::trim_lower(text);
    if (t.size() >= 2 && t.ends_with("()")) {
        t.resize(t.size() - 2);
        t = mw_core::identity::trim(t);
    }
    return plain_condition(t);
}

std::string_view RunCondition::name() const {
    switch (kind) {
        case Kind::Success: return "success";
        case Kind::Failure: return "failure";
        case Kind::Always: return "always";
        case Kind::Cancelled: return "cancelled";
        case Kind::Expr: return "expr";
    }
    return "success";
}

std::expected<JobConfig, ContextError> JobConfig::from_json(std::string_view text) {
    JsonTreeSax sax;
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    if (!ok || !sax.root) return std::unexpected(ContextError(sax.error_.empty() ? "invalid JSON" : sax.error_));
    return read_config(Reader(Form::Json), *sax.root);
}

std::expected<JobConfig, ContextError> parse_ci_config(std::string_view yaml) {
    auto doc = workflow::parse_yaml_document(yaml, {.keep_duplicate_keys = true});
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return std::unexpected(ContextError("EOF while parsing a value"));
    return read_config(Reader(Form::Yaml), **doc);
}

}  // namespace mw_compute::job
