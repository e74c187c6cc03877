#include "mw_p2p/kad/record.hpp"

namespace mw_p2p::kad {

std::string_view debug_name(StoreError e) {
    switch (e) {
        case StoreError::MaxRecords: return "MaxRecords";
        case StoreError::ValueTooLarge: return "ValueTooLarge";
        case StoreError::MaxProvidedKeys: return "MaxProvidedKeys";
        case StoreError::MessageTooLarge: return "MessageTooLarge";
    }
    return "Unknown";
}

std::string_view message(StoreError e) {
    switch (e) {
        case StoreError::MaxRecords: return "the store cannot hold any more records";
        case StoreError::ValueTooLarge: return "the value is too large";
        case StoreError::MaxProvidedKeys: return "the store cannot hold any more provided keys";
        case StoreError::MessageTooLarge: return "the record does not fit in a 16384-byte DHT message";
    }
    return "unknown store error";
}

}  // namespace mw_p2p::kad
