/*
 * Keeps one text secret for each service and user pair in the desktop's Secret Service, through
 * libsecret's synchronous calls. Each operation connects and searches by the schema's two
 * attributes, unlocking items and, for reads, loading their secrets. It refuses when more than one
 * item matches, then reads, replaces or deletes the single item; a write with no match stores a
 * new item in the default collection. GErrors become SecretError kinds. When the found item
 * vanishes before it is used, the whole search-and-act runs again, up to kAttempts times. Every
 * GLib object is held by one of the smart pointers below, so each return path releases it.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <utility>

#include "support/utf8.hpp"

namespace corvantis::platform {
namespace {

struct GErrorFree { void operator()(GError* e) const { g_error_free(e); } };
struct GObjectUnref { void operator()(void* o) const { g_object_unref(o); } };
struct HashUnref { void operator()(GHashTable* t) const { g_hash_table_unref(t); } };
struct ValueUnref { void operator()(SecretValue* v) const { secret_value_unref(v); } };
// Drops one reference on each element, then frees the list.
struct ItemListFree { void operator()(GList* l) const { g_list_free_full(l, g_object_unref); } };

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

const SecretSchema* schema() {
    // Two string attributes, ended by a null-named entry as libsecret's schema format requires.
    // Without SECRET_SCHEMA_DONT_MATCH_NAME, lookups also match the schema name.
    static const SecretSchema s = {
        kSecretSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

SecretError failure(std::string_view what) {
    return {SecretErrorKind::platform_failure,
            "Platform secure storage failure: " + std::string(what)};
}

SecretError unreachable(std::string_view what) {
    return {SecretErrorKind::no_storage_access,
            "Couldn't access platform secure storage: " + std::string(what)};
}

SecretError no_entry() {
    return {SecretErrorKind::no_entry, "No matching entry found in secure storage"};
}

// A bus without a Secret Service, or a service that vanished, is "cannot reach";
// everything else the service answers is a failure of the store itself.
SecretError from_gerror(const GError* e) {
    // A null error or message is reported as "unknown error".
    const std::string_view text = e != nullptr && e->message != nullptr ? e->message : "unknown error";
    if (e != nullptr && e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
                return unreachable(text);
            default:
                break;
        }
    }
    // A closed connection also counts as unreachable.
    if (e != nullptr && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED) return unreachable(text);
    return failure(text);
}

// The item a search found was deleted (by another thread or client) before it was
// read, changed or removed: the bus, the daemon or libsecret's item proxy each say
// so in their own words.
bool vanished(const GError* e) {
    if (e == nullptr) return false;
    if (e->domain == G_DBUS_ERROR) {
        return e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT ||
               e->code == G_DBUS_ERROR_UNKNOWN_INTERFACE;
    }
    return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT;
}

// Each operation searches and then acts on what it found. When the item vanishes
// in between, the operation starts over, and the new search answers for the store
// as it now is. A bound keeps a service that always answers so from looping.
constexpr int kAttempts = 4;

template <class Attempt>
auto retrying_vanished(Attempt attempt) {
    // Each attempt starts with gone false. If an item vanishes once and is then found, two
    // attempts run and the second result is returned. After the fourth vanished result, that
    // result is returned as it is.
    for (int i = 1;; ++i) {
        bool gone = false;
        auto result = attempt(gone);
        if (!gone || i == kAttempts) return result;
    }
}

// Converts a failure, noting whether it only means the item has gone.
SecretError from_gerror(const GError* e, bool& gone) {
    // Only retrying_vanished reads the flag; the returned error is the same as from the
    // one-argument form.
    gone = vanished(e);
    return from_gerror(e);
}

std::expected<ServicePtr, SecretError> connect() {
    GError* raw = nullptr;
    // Opening a session is needed to transfer secret values.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    // A failed connection is always no_storage_access and leaves gone unset, so it is never
    // retried.
    if (service == nullptr) return std::unexpected(unreachable(error ? error->message : "no Secret Service"));
    return ServicePtr(service);
}

AttributesPtr attributes(const std::string& service, const std::string& user) {
    return AttributesPtr(
        secret_attributes_build(schema(), "service", service.c_str(), "user", user.c_str(), nullptr));
}

struct Found {
    ServicePtr service;
    ItemList items;
};

std::expected<Found, SecretError> search(const std::string& service_name, const std::string& user,
                                         SecretSearchFlags extra, bool& gone) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto attrs = attributes(service_name, user);
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(
        service->get(), schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra), nullptr, &raw);
    ErrorPtr error(raw);
    // No match is not an error: it gives a Found whose item list is null.
    if (error) return std::unexpected(from_gerror(error.get(), gone));
    // The service travels with the items so that set_secret can store a new item over the same
    // connection.
    return Found{std::move(*service), ItemList(items)};
}

std::optional<SecretError> ambiguity(GList* items) {
    // A null list has length 0.
    const guint count = g_list_length(items);
    if (count <= 1) return std::nullopt;
    std::string paths;
    for (GList* i = items; i != nullptr; i = i->next) {
        if (!paths.empty()) paths += ", ";
        // Two matches give "Entry is matched by 2 credentials: [path1, path2]", with paths in list
        // order.
        paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(i->data));
    }
    return SecretError{SecretErrorKind::ambiguous,
                       "Entry is matched by " + std::to_string(count) + " credentials: [" + paths + "]"};
}

}  // namespace

std::expected<SecretEntry, SecretError> SecretEntry::create(std::string service, std::string user) {
    // The service is checked before the user, and the first problem is reported. Attribute values
    // are passed on as C strings, so a NUL would cut them short.
    for (auto [name, value] : {std::pair{"service", &service}, std::pair{"user", &user}}) {
        if (!utf8::valid(*value)) {
            return std::unexpected(SecretError{SecretErrorKind::invalid,
                                               "Attribute " + std::string(name) + " is invalid: not UTF-8 text"});
        }
        if (value->find('\0') != std::string::npos) {
            return std::unexpected(SecretError{
                SecretErrorKind::invalid, "Attribute " + std::string(name) + " is invalid: contains a NUL character"});
        }
    }
    return SecretEntry(std::move(service), std::move(user));
}

std::expected<std::string, SecretError> SecretEntry::get_secret() const {
    return retrying_vanished([this](bool& gone) -> std::expected<std::string, SecretError> {
        auto found = search(service_, user_, SECRET_SEARCH_LOAD_SECRETS, gone);
        if (!found) return std::unexpected(found.error());
        // For a read, no match is no_entry; set_secret creates an item instead.
        if (found->items == nullptr) return std::unexpected(no_entry());
        if (auto ambiguous = ambiguity(found->items.get())) return std::unexpected(*ambiguous);

        // At this point exactly one item matched.
        auto* item = static_cast<SecretItem*>(found->items->data);
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            // Still locked (the unlock was refused): loading reports why.
            GError* raw = nullptr;
            secret_item_load_secret_sync(item, nullptr, &raw);
            ErrorPtr error(raw);
            if (error) return std::unexpected(from_gerror(error.get(), gone));
            value.reset(secret_item_get_secret(item));
            if (!value) return std::unexpected(failure("the item's secret could not be loaded"));
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The length comes from the value, so NUL bytes inside the secret are kept and then judged
        // by the UTF-8 check.
        std::string text(bytes, length);
        if (!utf8::valid(text)) {
            return std::unexpected(SecretError{SecretErrorKind::bad_encoding, "Data is not UTF-8 encoded"});
        }
        return text;
    });
}

std::expected<void, SecretError> SecretEntry::set_secret(std::string_view text) const {
    return retrying_vanished([this, text](bool& gone) -> std::expected<void, SecretError> {
        auto found = search(service_, user_, SECRET_SEARCH_NONE, gone);
        if (!found) return std::unexpected(found.error());
        if (auto ambiguous = ambiguity(found->items.get())) return std::unexpected(*ambiguous);

        ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        GError* raw = nullptr;
        // An existing item keeps its attributes and label, and only its secret is replaced.
        if (found->items != nullptr) {
            secret_item_set_secret_sync(static_cast<SecretItem*>(found->items->data), value.get(), nullptr, &raw);
        } else {
            auto attrs = attributes(service_, user_);
            // For service "example" and user "alice" the label is "example (alice)".
            const std::string label = service_ + " (" + user_ + ")";
            secret_service_store_sync(found->service.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value.get(), nullptr, &raw);
        }
        ErrorPtr error(raw);
        // A vanished item on replace makes the retry search again; that search finds nothing, so a
        // new item is stored.
        if (error) return std::unexpected(from_gerror(error.get(), gone));
        return {};
    });
}

std::expected<void, SecretError> SecretEntry::delete_secret() const {
    return retrying_vanished([this](bool& gone) -> std::expected<void, SecretError> {
        auto found = search(service_, user_, SECRET_SEARCH_NONE, gone);
        if (!found) return std::unexpected(found.error());
        // Deleting with no match is no_entry, not success.
        if (found->items == nullptr) return std::unexpected(no_entry());
        if (auto ambiguous = ambiguity(found->items.get())) return std::unexpected(*ambiguous);

        GError* raw = nullptr;
        secret_item_delete_sync(static_cast<SecretItem*>(found->items->data), nullptr, &raw);
        ErrorPtr error(raw);
        if (error) return std::unexpected(from_gerror(error.get(), gone));
        return {};
    });
}

}  // namespace corvantis::platform
