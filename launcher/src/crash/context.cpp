/*
 * Keeps one process-wide ReportContext and the client's scope-user setter, each under its own
 * mutex, in a heap object that is never freed. Writers copy or hash before locking and hold the
 * lock only for the assignment. The setter is copied out under its lock and then called with no
 * lock held.
 */
#include "crash/context.hpp"

#include <utility>

#include "support/crypto.hpp"

namespace corvantis::crash {
namespace {

struct Shared {
    std::mutex mutex;
    ReportContext context;
    std::mutex setter_mutex;
    ScopeUserSetter scope_user;
};

Shared& shared() {
    // Never destroyed: a crash while the process ends still reads it.
    static Shared* s = new Shared();
    return *s;
}

// An empty setter means no client runs, and then nothing happens; copying it out lets
// set_scope_user_setter replace it while a call is still running.
void set_scope_user(const std::optional<std::string>& user) {
    ScopeUserSetter setter;
    {
        std::lock_guard lock(shared().setter_mutex);
        setter = shared().scope_user;
    }
    if (setter) setter(user);
}

}  // namespace

std::string user_id_hash(std::string_view user_id) { return crypto::sha256_hex(user_id); }

void set_report_channel(std::string_view channel) {
    std::string copy(channel);
    std::lock_guard lock(shared().mutex);
    shared().context.channel = std::move(copy);
}

std::string set_user_id_hash(std::string_view user_id) {
    std::string hash = user_id_hash(user_id);
    {
        std::string copy = hash;
        std::lock_guard lock(shared().mutex);
        shared().context.user_id_hash = std::move(copy);
    }
    set_scope_user(hash);
    return hash;
}

void clear_user_id_hash() {
    {
        std::lock_guard lock(shared().mutex);
        shared().context.user_id_hash.reset();
    }
    set_scope_user(std::nullopt);
}

std::optional<std::string> current_user_id_hash() {
    std::lock_guard lock(shared().mutex);
    return shared().context.user_id_hash;
}

// The crash may strike while this thread already holds the mutex, so one try is made and a busy
// lock answers a record with every field absent.
ReportContext report_context_snapshot() {
    std::unique_lock lock(shared().mutex, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    return shared().context;
}

ReportContext report_context_copy() {
    std::lock_guard lock(shared().mutex);
    return shared().context;
}

void set_scope_user_setter(ScopeUserSetter setter) {
    std::lock_guard lock(shared().setter_mutex);
    shared().scope_user = std::move(setter);
}

namespace detail {
ReportContext& context_record() { return shared().context; }
std::mutex& context_mutex() { return shared().mutex; }
}  // namespace detail

}  // namespace corvantis::crash
