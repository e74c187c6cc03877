#include "mw_core/record_json.hpp"

#include <fmt/core.h>

#include <vector>

namespace mw_core::json {

using detail::parser_message;

namespace {
// Builds the document itself instead of through the library's DOM builder, which would fold a
// repeated key into one entry and so hide it from the record readers.
class KeepDuplicatesSax {
public:
    explicit KeepDuplicatesSax(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool b) { return put(Json(b)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& s) { return put(Json(std::move(s))); }
    bool binary(Json::binary_t& b) { return put(Json(std::move(b))); }
    bool start_object(std::size_t) {
        if (!deeper()) return false;
        stack_.push_back(place(Json::object()));
        return true;
    }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        stack_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = parser_message(ex.what());
        return false;
    }

    std::string error_;

private:
    bool deeper() {
        if (stack_.size() < kMaxDepth) return true;
        error_ = "recursion limit exceeded";
        return false;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    // Appends a value to the innermost container (duplicate keys stay as separate entries).
    // Pointers on the stack stay valid: only the innermost container ever grows.
    Json* place(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        auto& entries = top->get_ref<Json::object_t&>();
        entries.emplace_back(std::move(key_), std::move(v));
        return &entries.back().second;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
};
}  // namespace

std::expected<Json, JsonError> parse_keeping_duplicates(std::string_view text) {
    Json root;
    KeepDuplicatesSax sax(root);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    if (!ok) return std::unexpected(JsonError{sax.error_.empty() ? "invalid JSON" : sax.error_});
    return root;
}

std::expected<RecordReader, JsonError> RecordReader::of(const Json& v, std::string_view record_name, size_t fields,
                                                        size_t min_fields) {
    if (v.is_object()) return RecordReader(&v, false);
    if (v.is_array()) {
        if (min_fields == 0) min_fields = fields;
        if (v.size() < min_fields || v.size() > fields)
            return std::unexpected(JsonError{
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record_name, fields)});
        return RecordReader(&v, true);
    }
    return std::unexpected(invalid_type(v, fmt::format("struct {}", record_name)));
}

std::expected<const Json*, JsonError> RecordReader::next(std::string_view key) {
    size_t i = index_++;
    if (array_) return i < v_->size() ? &(*v_)[i] : nullptr;
    const Json* found = nullptr;
    for (const auto& [k, value] : v_->get_ref<const Json::object_t&>()) {
        if (k != key) continue;
        if (found) return std::unexpected(JsonError{"duplicate field `" + std::string(key) + "`"});
        found = &value;
    }
    return found;
}

}  // namespace mw_core::json
