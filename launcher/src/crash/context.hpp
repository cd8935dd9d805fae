#pragma once
// What crash reports and telemetry batches say about the launcher's situation:
// the channel it runs on and who (hashed) is signed in. One process-wide record
// under a plain mutex, so a crash in a holder never poisons it for the crash path.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::crash {

struct ReportContext {
    std::optional<std::string> channel;
    std::optional<std::string> user_id_hash;   // 64 lowercase hex digits of SHA-256
    std::optional<std::string> last_phase;     // reserved: nothing sets it
    std::optional<bool> install_dir_present;   // reserved: nothing sets it
};

// SHA-256 of the identifier's bytes as they are, in lowercase hex.
std::string user_id_hash(std::string_view user_id);

void set_report_channel(std::string_view channel);

// Stores the identifier's hash (hashed before the lock is taken), hands it to the
// crash-report client's scope when a client runs, and answers it.
std::string set_user_id_hash(std::string_view user_id);

// Sign-out: forgets the hash here and in the client's scope, so nothing sent
// afterwards names the user who left.
void clear_user_id_hash();

std::optional<std::string> current_user_id_hash();

// The crash path's copy: one try of the lock; all absent when it is held.
ReportContext report_context_snapshot();
// Telemetry's copy: waits for the lock.
ReportContext report_context_copy();

// The crash-report client's scope user: the client registers its setter when it
// starts (none: no client runs). Called after the context lock is released.
using ScopeUserSetter = std::function<void(const std::optional<std::string>&)>;
void set_scope_user_setter(ScopeUserSetter setter);

namespace detail {
// For the signal path, which must not allocate: the record and its lock, to be
// read in place under one try_lock.
ReportContext& context_record();
std::mutex& context_mutex();
}  // namespace detail

}  // namespace corvantis::crash
