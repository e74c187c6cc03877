/*
 * Turns a value tree into YAML text by walking it and handing libyaml a stream of events.
 * write_yaml makes a fresh Emitter, whose document() wraps the tree in stream and document events,
 * while node() recurses through containers and scalar() writes the leaves. libyaml passes its
 * bytes to append, which collects them in out_. A false result anywhere stops the walk and comes
 * back as a ContextError.
 */
#include "yaml_writer.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>

namespace mw_compute::workflow {

namespace {

using K = YamlValue::Kind;

std::string float_text(double f) {
    if (std::isnan(f)) return ".nan";
    if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, ec == std::errc() ? end : buf);
    // A whole number must still read back as a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// libyaml wants a mutable unsigned pointer but copies the bytes when the event is initialised, so
// `s` need only outlive that call.
yaml_char_t* chars(const std::string& s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.c_str())); }

class Emitter {
public:
    Emitter() {
        yaml_emitter_initialize(&e_);
        yaml_emitter_set_unicode(&e_, 1);
        // A negative width means no limit, so libyaml does not fold long scalars over several
        // lines.
        yaml_emitter_set_width(&e_, -1);
        // The emitter keeps the address of out_, so this object must stay where it is; hence the
        // deleted copy operations.
        yaml_emitter_set_output(&e_, &Emitter::append, &out_);
    }
    ~Emitter() { yaml_emitter_delete(&e_); }
    Emitter(const Emitter&) = delete;
    Emitter& operator=(const Emitter&) = delete;

    // Works once per Emitter: the stream is closed and out_ is moved away at the end. The implicit
    // flags of 1 ask libyaml to leave out the document markers.
    std::expected<std::string, ContextError> document(const YamlValue& v) {
        yaml_event_t ev;
        yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
        if (!emit(ev)) return failed();
        yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
        if (!emit(ev) || !node(v, nullptr)) return failed();
        yaml_document_end_event_initialize(&ev, 1);
        if (!emit(ev)) return failed();
        yaml_stream_end_event_initialize(&ev);
        if (!emit(ev) || !yaml_emitter_flush(&e_)) return failed();
        return std::move(out_);
    }

private:
    static int append(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
        return 1;
    }
    // libyaml takes over the event even when emitting fails, so callers reuse `ev` and must not
    // delete it.
    bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&e_, &ev) != 0; }
    std::unexpected<ContextError> failed() const {
        return std::unexpected(ContextError(std::string("cannot write YAML: ") + (e_.problem ? e_.problem : "unknown error")));
    }

    // The two flags say whether the tag may be left out for plain and for quoted style. With a tag
    // both are 0, so it is written; without one, only the flag for the chosen style is set.
    bool scalar(const std::string& text, const std::string* tag, bool quoted) {
        yaml_event_t ev;
        yaml_scalar_event_initialize(&ev, nullptr, tag ? chars(*tag) : nullptr, chars(text), static_cast<int>(text.size()),
                                     tag ? 0 : !quoted, tag ? 0 : quoted,
                                     quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_PLAIN_SCALAR_STYLE);
        return emit(ev);
    }

    // `tag`: the tag of an enclosing tagged value, written on this node.
    bool node(const YamlValue& v, const std::string* tag) {
        yaml_event_t ev;
        switch (v.kind) {
            // A tagged null has empty text, the same output as a tag without an item.
            case K::Null: return scalar(tag ? "" : "null", tag, false);
            case K::Bool: return scalar(v.boolean ? "true" : "false", tag, false);
            case K::Number:
                switch (v.number.kind) {
                    case YamlNumber::Kind::Unsigned: return scalar(std::to_string(v.number.u), tag, false);
                    case YamlNumber::Kind::Negative: return scalar(std::to_string(v.number.i), tag, false);
                    case YamlNumber::Kind::Float: return scalar(float_text(v.number.f), tag, false);
                }
                // No event was sent here, so failed() reports "unknown error".
                return false;
            // Quoting keeps the string "true" or "10" from reading back as a boolean or a number.
            case K::String: return scalar(v.text, tag, true);
            // A tag is no event of its own in YAML: it is passed down and written on the first
            // item.
            case K::Tagged: return v.items.empty() ? scalar("", &v.text, false) : node(v.items.front(), &v.text);
            case K::Sequence:
                yaml_sequence_start_event_initialize(&ev, nullptr, tag ? chars(*tag) : nullptr, !tag,
                                                     YAML_BLOCK_SEQUENCE_STYLE);
                if (!emit(ev)) return false;
                for (const auto& item : v.items)
                    if (!node(item, nullptr)) return false;
                yaml_sequence_end_event_initialize(&ev);
                return emit(ev);
            case K::Mapping:
                yaml_mapping_start_event_initialize(&ev, nullptr, tag ? chars(*tag) : nullptr, !tag,
                                                    YAML_BLOCK_MAPPING_STYLE);
                if (!emit(ev)) return false;
                // libyaml tells keys from values only by their alternating order. Keys go through
                // node() too, so they may be of any kind.
                for (const auto& [key, value] : v.entries)
                    if (!node(key, nullptr) || !node(value, nullptr)) return false;
                yaml_mapping_end_event_initialize(&ev);
                return emit(ev);
        }
        return false;
    }

    yaml_emitter_t e_{};
    std::string out_;
};

}  // namespace

std::expected<std::string, ContextError> write_yaml(const YamlValue& value) { return Emitter().document(value); }

}  // namespace mw_compute::workflow
