/*
 * Writes crash reports as JSON files in the crash folder by two routes. write_crash_file builds a
 * json::Value and prunes old files; it serves panics, terminate and escaped exceptions, and
 * run_fatal_path then also hands one event to the crash client and waits for it. A signal handler
 * writes the same keys by hand into buffers mapped at install, so it never allocates. The routes
 * share report_counter, fatal_path_started and the thread-local writing_report, so one failure
 * makes one file: whichever fatal path starts first claims it, and later faults go straight to the
 * previous handler. install_crash_hook, run at most once, sets up the terminate and signal
 * handlers.
 */
#include "crash/hook.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "config/dirs.hpp"
#include "crash/client.hpp"
#include "crash/ring.hpp"
#include "crash/scrub.hpp"
#include "log/log.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace corvantis::crash {
namespace {

constexpr std::string_view kVersion = CORVANTIS_VERSION;
constexpr std::string_view kNonStringPayload = "<non-string panic payload>";

// new_report_id and the signal path both take from it, so two reports made in the same nanosecond
// still hash different inputs.
std::atomic<std::uint64_t> report_counter{0};
// Set once a panic or terminate path has begun: the abort it ends in, and any
// fault inside it, must not write a second file.
std::atomic<bool> fatal_path_started{false};
// A fault while this thread writes a report goes straight to the previous handler.
thread_local bool writing_report = false;

// No padding, lowercase digits: 4096 gives "0x1000".
std::string hex(std::uintptr_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
    return buf;
}

// __cxa_demangle returns a malloc'd buffer, hence free; when status is nonzero, as for a plain C
// symbol, the raw name is kept.
std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string text = status == 0 && out != nullptr ? out : name;
    std::free(out);
    return text;
}

// what() of the exception being handled, else the fixed text.
std::string current_exception_message() {
    // Rethrowing is the only way to reach what(); a non-std exception, or no exception at all when
    // terminate is called directly, leaves the fixed text.
    std::string message(kNonStringPayload);
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    return message;
}

// Absent values become JSON null rather than missing keys, so every report has the same shape.
json::Value nullable(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// ---- ids, names, the report -------------------------------------------------------

namespace {
// Allocation-free, so the signal path shares it.
void report_id_digits(std::uint64_t counter, unsigned __int128 unix_nanos, char (&out)[8]) {
    // The counter fills 8 little-endian bytes and the time 16 more; the 24 bytes go through
    // siphash13 and the low 32 bits become eight hex digits, most significant first. A low half of
    // 0x1a2b3c4d gives "1a2b3c4d".
    std::uint8_t bytes[24];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    for (int i = 0; i < 16; ++i) bytes[8 + i] = static_cast<std::uint8_t>(unix_nanos >> (8 * i));
    const auto low = static_cast<std::uint32_t>(siphash13(bytes));
    for (int i = 0; i < 8; ++i) out[i] = "0123456789abcdef"[(low >> (28 - 4 * i)) & 0xf];
}
}  // namespace

std::string report_id_for(std::uint64_t counter, unsigned __int128 unix_nanos) {
    char out[8];
    report_id_digits(counter, unix_nanos, out);
    return std::string(out, 8);
}

namespace {
// Instants before the epoch clamp to 0, so the unsigned conversion never wraps.
unsigned __int128 unix_nanos(time::Instant at) {
    const auto n = at.time_since_epoch().count();
    return n < 0 ? 0 : static_cast<unsigned __int128>(n);
}
}  // namespace

std::string new_report_id() { return report_id_for(report_counter.fetch_add(1), unix_nanos(time::now())); }

// UTC fields of the whole second, with '-' in the time because the name becomes a path. An instant
// 3723 seconds into its day gives "T01-02-03-" followed by the id.
std::string crash_file_name(time::Instant at, std::string_view report_id) {
    // floor, not rounding, so a fraction never rolls the name into the next second.
    const auto secs = std::chrono::floor<std::chrono::seconds>(at);
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(secs - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "crash-%04d-%02u-%02uT%02d-%02d-%02lld-", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()));
    return std::string(buf) + std::string(report_id) + ".json";
}

// Uses only its arguments. Message, backtrace and last_phase go through scrub_text; location, log
// records and the context's hash are copied as given. write_signal_report writes the same keys by
// hand.
json::Value build_crash_report(const PanicRecord& panic, std::string_view launcher_version,
                               std::string_view report_id, time::Instant at, const platform::OsInfo& os,
                               const std::vector<json::Value>& recent_logs, const ReportContext& context) {
    json::Value report = json::Value::object();
    report["schema"] = std::string(kCrashSchema);
    report["timestamp"] = time::format_rfc3339_offset(at);
    report["report_id"] = std::string(report_id);
    report["launcher_version"] = std::string(launcher_version);
    report["build_profile"] = "release";
    json::Value os_json = json::Value::object();
    os_json["name"] = os.name;
    os_json["version"] = os.version;
    os_json["display_version"] = nullable(os.display_version);
    os_json["build"] = os.build ? json::Value(*os.build) : json::Value(nullptr);
    os_json["arch"] = os.arch;
    report["os"] = std::move(os_json);
    json::Value p = json::Value::object();
    p["message"] = scrub_text(panic.message);
    p["location"] = panic.location;
    p["backtrace"] = scrub_text(panic.backtrace);
    report["panic"] = std::move(p);
    json::Value logs = json::Value::array();
    for (const auto& record : recent_logs) logs.push_back(record);
    report["recent_logs"] = std::move(logs);
    json::Value state = json::Value::object();
    state["channel"] = nullable(context.channel);
    state["user_id_hash"] = nullable(context.user_id_hash);
    state["last_phase"] = context.last_phase ? json::Value(scrub_text(*context.last_phase)) : json::Value(nullptr);
    state["install_dir_present"] =
        context.install_dir_present ? json::Value(*context.install_dir_present) : json::Value(nullptr);
    report["app_state"] = std::move(state);
    return report;
}

std::string write_crash_file(const PanicRecord& panic, std::string_view launcher_version) {
    // Saved and restored so a nested call cannot clear an outer write's flag early; while it is
    // set, on_fatal_signal writes no second report and passes the fault to the previous handler.
    const bool was_writing = writing_report;
    writing_report = true;
    std::string id;
    try {
        id = new_report_id();
        const time::Instant at = time::now();
        const json::Value report = build_crash_report(panic, launcher_version, id, at, platform::os_info(),
                                                      crash_ring_snapshot(), report_context_snapshot());
        // Errors are dropped: if the folder cannot be made, the write fails quietly and the id is
        // still returned.
        const std::filesystem::path dir = dirs::crash_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // Owner only, as the signal path writes it: the report carries recent log lines.
        (void)fs::write_file(dir / crash_file_name(at, id), json::write_pretty(report), 0600);
        // After the write, so it reaches the ring and the log file but not this report.
        log::error(kCrashTarget, "FATAL crash captured to crash file",
                   {{"report_id", id}, {"location", panic.location}});
        // After the write, so the new file is counted and, being the newest, sorts first.
        prune_crash_dir(dir);
    } catch (...) {
        // A crash report must never become a second failure.
    }
    // Outside the try, so a throw cannot leave the flag set; id stays empty when new_report_id
    // threw.
    writing_report = was_writing;
    return id;
}

// "frontend" stands as the location. The outer catch covers the string copies, which run before
// write_crash_file's own try.
std::string write_frontend_crash_file(std::string_view message, std::optional<std::string_view> stack) {
    try {
        return write_crash_file(
            PanicRecord{std::string(message), "frontend", stack ? std::string(*stack) : std::string("<no stack>")},
            kVersion);
    } catch (...) {
        return {};
    }
}

// ---- pruning -------------------------------------------------------------------------

std::vector<std::filesystem::path> prune_crash_files(std::vector<ReportFile> files,
                                                     std::chrono::system_clock::time_point now, std::size_t keep,
                                                     std::chrono::seconds max_age) {
    // Newest first, and stable so equal times keep their input order. A file goes when its index
    // is keep or more, or when it is older than max_age; a time in the future never counts as old.
    // With keep 3 and five fresh files, the two oldest are returned.
    std::stable_sort(files.begin(), files.end(),
                     [](const ReportFile& a, const ReportFile& b) { return a.modified > b.modified; });
    std::vector<std::filesystem::path> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool too_many = i >= keep;
        const bool too_old = files[i].modified <= now && now - files[i].modified > max_age;
        if (too_many || too_old) out.push_back(files[i].path);
    }
    return out;
}

void prune_crash_dir(const std::filesystem::path& dir) {
    std::vector<ReportFile> files;
    std::error_code ec;
    // Any iteration error stops the scan and prunes nothing. Only crash-*.json names are
    // considered, and a file whose time cannot be read is skipped, so this never removes it.
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("crash-") || !name.ends_with(".json")) continue;
        std::error_code tec;
        const auto mtime = it->last_write_time(tec);
        if (tec) continue;
        // to_sys moves the file clock onto system_clock, so ages compare with system_clock::now().
        files.push_back({it->path(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::filesystem::file_time_type::clock::to_sys(mtime))});
    }
    for (const auto& path : prune_crash_files(std::move(files), std::chrono::system_clock::now(), kKeepReports,
                                              kMaxReportAge)) {
        std::error_code rec;
        std::filesystem::remove(path, rec);
    }
}

// ---- stack traces ----------------------------------------------------------------------

std::vector<StackFrame> capture_frames() {
    // Up to 128 return addresses. dladdr gives the object's base, so offset stays the same
    // wherever the object is loaded. rfind giving npos plus 1 wraps to 0, which keeps the whole
    // name when it has no '/'.
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    std::vector<StackFrame> out;
    // Frame 0 is this function.
    for (int i = 1; i < n; ++i) {
        StackFrame frame;
        frame.address = reinterpret_cast<std::uintptr_t>(frames[i]);
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
            const std::string_view module = info.dli_fname;
            frame.module = std::string(module.substr(module.rfind('/') + 1));
            frame.offset = frame.address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            if (info.dli_sname != nullptr) frame.symbol = demangle(info.dli_sname);
        }
        out.push_back(std::move(frame));
    }
    return out;
}

// One line per frame, such as "#0 0x7f10 libx.so+0x10 ns::f()"; the module and symbol parts appear
// only when capture_frames found them.
std::string render_backtrace(const std::vector<StackFrame>& frames) {
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const StackFrame& f = frames[i];
        out += "#" + std::to_string(i) + " " + hex(f.address);
        if (!f.module.empty()) out += " " + f.module + "+" + hex(f.offset);
        if (!f.symbol.empty()) out += " " + f.symbol;
        out += '\n';
    }
    return out;
}

std::string capture_backtrace() { return render_backtrace(capture_frames()); }

// ---- the fatal paths ------------------------------------------------------------------------

namespace {

// The handler that was set before install_crash_hook, called after the report so the process ends
// as it would have without the hook.
std::terminate_handler previous_terminate = nullptr;

// The file first; then, when a client runs, one event sent within two seconds.
void run_fatal_path(std::string message, std::string location) noexcept {
    // The file comes before the event, so a missing or hanging client cannot cost the local
    // report.
    fatal_path_started.store(true);
    try {
        const std::vector<StackFrame> frames = capture_frames();
        const PanicRecord record{std::move(message), std::move(location), render_backtrace(frames)};
        write_crash_file(record, kVersion);
        capture_crash_event_and_flush(record, frames, std::chrono::seconds(2));
    } catch (...) {
    }
}

// abort covers a previous handler that returns, or none at all; the SIGABRT it raises then finds
// fatal_path_started set and writes no second file.
[[noreturn]] void call_previous_terminate() noexcept {
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

[[noreturn]] void on_terminate() noexcept {
    // When panic has already begun the fatal path, terminate goes straight on to the previous
    // handler.
    if (!fatal_path_started.exchange(true)) run_fatal_path(current_exception_message(), "<unknown>");
    call_previous_terminate();
}

// ---- the signal path: nothing below allocates, locks or waits --------------------

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The report streams through this buffer, which is flushed each time it fills, so its size never
// limits the report.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// The handler runs on its own stack, so a fault caused by stack overflow can still write.
constexpr std::size_t kAltStack = 256 * 1024;

// Built on the heap at install and never freed; everything that would allocate is precomputed, so
// the handler only copies bytes.
struct SignalState {
    // Resolved at install; only read by the handler.
    std::string crash_dir;
    std::string os_json;  // the "os" object, indented for its place in the report
    std::string exe_name;
    // The address range of the program's loaded segments and its load base, so frames inside the
    // program print as name+offset.
    std::uintptr_t exe_start = 0, exe_end = 0, exe_base = 0;
    // One mapping: the first kWriteBuffer bytes buffer output, and the next path_cap bytes hold
    // the file path.
    char* buffer = nullptr;  // write buffer, then the path
    char* path = nullptr;
    std::size_t path_cap = 0;
    struct sigaction previous[std::size(kSignals)]{};
};
SignalState* signal_state = nullptr;
// The first fault on any thread claims it; a later fault, even on another thread, skips the report
// and goes to the previous action.
std::atomic<bool> in_signal_handler{false};

// Writes through the reserved buffer straight to the file.
struct SignalWriter {
    int fd;
    char* buf;
    std::size_t len = 0;

    // Retries on EINTR and continues after short writes; any other error drops the rest of the
    // buffer, since nothing can be reported from here.
    void flush() {
        std::size_t off = 0;
        while (off < len) {
            const ssize_t n = ::write(fd, buf + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        len = 0;
    }
    void put(char c) {
        if (len == kWriteBuffer) flush();
        buf[len++] = c;
    }
    void raw(std::string_view s) {
        for (char c : s) put(c);
    }
    // Digits come out least significant first and are replayed in reverse. The do-while still
    // writes "0" for zero, and 24 places hold any uint64.
    void number(std::uint64_t v) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) put(digits[--n]);
    }
    void hex(std::uint64_t v) {
        raw("0x");
        char digits[20];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        while (n > 0) put(digits[--n]);
    }
    void string(std::string_view s) {
        put('"');
        escaped(s);
        put('"');
    }
    void escaped(std::string_view s) {
        for (const char ch : s) {
            const auto b = static_cast<unsigned char>(ch);
            switch (b) {
                case '"': raw("\\\""); break;
                case '\\': raw("\\\\"); break;
                case '\b': raw("\\b"); break;
                case '\f': raw("\\f"); break;
                case '\n': raw("\\n"); break;
                case '\r': raw("\\r"); break;
                case '\t': raw("\\t"); break;
                default:
                    if (b < 0x20) {
                        raw("\\u00");
                        put("0123456789abcdef"[b >> 4]);
                        put("0123456789abcdef"[b & 0xf]);
                    } else {
                        put(ch);
                    }
            }
        }
    }
    // Two spaces per level.
    void newline(int level) {
        put('\n');
        for (int i = 0; i < level * 2; ++i) put(' ');
    }
    // A comma separates this member from the one before unless it is first; then the key starts on
    // a new line at its level.
    void key(std::string_view k, int level, bool first = false) {
        if (!first) put(',');
        newline(level);
        string(k);
        raw(": ");
    }
    void optional_string(const std::optional<std::string>& v) {
        if (v) {
            string(*v);
        } else {
            raw("null");
        }
    }
    // The same layout as json::write_pretty.
    void value(const json::Value& v, int level) {
        // Recursion follows the record's nesting. A negative integer is written as '-' and its
        // magnitude; 0 - uint64(i) gives that magnitude even for INT64_MIN, which negating the
        // signed value cannot.
        switch (v.type()) {
            case json::Value::value_t::boolean: raw(v.get<bool>() ? "true" : "false"); break;
            case json::Value::value_t::number_integer: {
                const auto i = v.get<std::int64_t>();
                if (i < 0) put('-');
                number(i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
                break;
            }
            case json::Value::value_t::number_unsigned: number(v.get<std::uint64_t>()); break;
            case json::Value::value_t::string: string(v.get_ref<const std::string&>()); break;
            case json::Value::value_t::array: {
                if (v.empty()) {
                    raw("[]");
                    break;
                }
                put('[');
                bool first = true;
                for (const auto& item : v) {
                    if (!first) put(',');
                    first = false;
                    newline(level + 1);
                    value(item, level + 1);
                }
                newline(level);
                put(']');
                break;
            }
            case json::Value::value_t::object: {
                if (v.empty()) {
                    raw("{}");
                    break;
                }
                put('{');
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    key(it.key(), level + 1, first);
                    first = false;
                    value(it.value(), level + 1);
                }
                newline(level);
                put('}');
                break;
            }
            default: raw("null");  // records never hold floats; the ring writes them as text
        }
    }
};

std::string_view signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

// Two digits, four digits and the fraction, for the timestamp and the file name.
void put_digits(char* out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Only addresses inside the program get name+offset; addresses in shared libraries are written
// bare.
void write_address(SignalWriter& w, std::uintptr_t addr) {
    const SignalState& s = *signal_state;
    w.hex(addr);
    if (addr >= s.exe_start && addr < s.exe_end) {
        w.put(' ');
        w.escaped(s.exe_name);
        w.put('+');
        w.hex(addr - s.exe_base);
    }
}

// The instruction pointer saved in the signal context, read per architecture; it is 0 elsewhere or
// without a context, and then prints as "0x0".
std::uintptr_t fault_pc(void* context) {
    if (context == nullptr) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void write_signal_report(int sig, const siginfo_t* info, void* context) {
    SignalState& s = *signal_state;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const time::Instant at{std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)};
    const std::uint64_t counter = report_counter.fetch_add(1);
    char id[8];
    report_id_digits(counter, unix_nanos(at), id);

    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd(std::chrono::sys_days(day.time_since_epoch()));
    // The second within the UTC day: 3723 gives 01:02:03.
    const auto secs_of_day = static_cast<std::uint64_t>(ts.tv_sec % 86400);
    // "YYYY-MM-DDTHH:MM:SS" and the name's "YYYY-MM-DDTHH-MM-SS".
    char date[20];
    put_digits(date, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
    date[4] = '-';
    put_digits(date + 5, static_cast<unsigned>(ymd.month()), 2);
    date[7] = '-';
    put_digits(date + 8, static_cast<unsigned>(ymd.day()), 2);
    date[10] = 'T';
    put_digits(date + 11, secs_of_day / 3600, 2);
    date[13] = ':';
    put_digits(date + 14, secs_of_day / 60 % 60, 2);
    date[16] = ':';
    put_digits(date + 17, secs_of_day % 60, 2);
    date[19] = '\0';

    // The folder, created as needed, then the file name.
    const std::size_t dir_len = s.crash_dir.size();
    // 6 + 19 + 1 + 8 + 5 is 39 bytes; with the '/' and the terminator the path needs dir_len + 41,
    // within the dir_len + 64 reserved at install.
    const std::size_t name_len = 6 + 19 + 1 + 8 + 5;  // crash- date - id .json
    if (dir_len + 1 + name_len + 1 > s.path_cap) return;
    std::memcpy(s.path, s.crash_dir.data(), dir_len);
    s.path[dir_len] = '\0';
    // Makes each prefix ending at a '/', and then the whole folder, by cutting the string there
    // for a moment. Errors such as EEXIST are ignored; if the folder is still missing, the open
    // below fails and no report is written.
    for (std::size_t i = 1; i <= dir_len; ++i) {
        if (i == dir_len || s.path[i] == '/') {
            const char saved = s.path[i];
            s.path[i] = '\0';
            ::mkdir(s.path, 0777);
            s.path[i] = saved;
        }
    }
    char* p = s.path + dir_len;
    *p++ = '/';
    std::memcpy(p, "crash-", 6);
    p += 6;
    std::memcpy(p, date, 19);
    // The date's ':' at offsets 13 and 16 become '-' in the name only; the timestamp keeps them.
    p[13] = '-';
    p[16] = '-';
    p += 19;
    *p++ = '-';
    std::memcpy(p, id, 8);
    p += 8;
    std::memcpy(p, ".json", 6);

    const int fd = ::open(s.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    SignalWriter w{fd, s.buffer};
    w.put('{');
    w.key("schema", 1, true);
    w.string(kCrashSchema);
    w.key("timestamp", 1);
    w.put('"');
    w.raw(std::string_view(date, 19));
    // The fraction is trimmed to 3, 6 or 9 digits: 500000000 ns gives ".500" and 123456000 gives
    // ".123456"; exactly on the second it is left out.
    if (ts.tv_nsec != 0) {
        char frac[9];
        put_digits(frac, static_cast<std::uint64_t>(ts.tv_nsec), 9);
        int digits = 9;
        if (ts.tv_nsec % 1'000'000 == 0) {
            digits = 3;
        } else if (ts.tv_nsec % 1'000 == 0) {
            digits = 6;
        }
        w.put('.');
        w.raw(std::string_view(frac, static_cast<std::size_t>(digits)));
    }
    // Always UTC, written as +00:00.
    w.raw("+00:00\"");
    w.key("report_id", 1);
    w.string(std::string_view(id, 8));
    w.key("launcher_version", 1);
    w.string(kVersion);
    w.key("build_profile", 1);
    w.string("release");
    w.key("os", 1);
    // Already indented at install for its place one level deep.
    w.raw(s.os_json);

    w.key("panic", 1);
    w.put('{');
    w.key("message", 2, true);
    w.raw("\"fatal signal ");
    w.raw(signal_name(sig));
    // si_addr names the faulting address only for SIGSEGV and SIGBUS.
    if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
        w.raw(" at address ");
        w.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    w.put('"');
    w.key("location", 2);
    w.put('"');
    write_address(w, fault_pc(context));
    w.put('"');
    w.key("backtrace", 2);
    w.put('"');
    // Addresses only, without names, since dladdr and demangling allocate. Each frame ends in an
    // escaped \n because the whole trace sits inside one JSON string.
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        w.put('#');
        w.number(static_cast<std::uint64_t>(i));
        w.put(' ');
        write_address(w, reinterpret_cast<std::uintptr_t>(frames[i]));
        w.raw("\\n");
    }
    w.put('"');
    w.newline(1);
    w.put('}');

    w.key("recent_logs", 1);
    w.put('[');
    bool any = false;
    crash_ring().try_visit([&](const json::Value& record) {
        if (any) w.put(',');
        any = true;
        w.newline(2);
        w.value(record, 2);
    });
    if (any) w.newline(1);
    w.put(']');

    w.key("app_state", 1);
    w.put('{');
    // One try of the context lock, as in report_context_snapshot; if it is held, perhaps by the
    // faulting thread, channel and user are written as null.
    std::unique_lock lock(detail::context_mutex(), std::try_to_lock);
    const ReportContext empty;
    const ReportContext& ctx = lock.owns_lock() ? detail::context_record() : empty;
    w.key("channel", 2, true);
    w.optional_string(ctx.channel);
    w.key("user_id_hash", 2);
    w.optional_string(ctx.user_id_hash);
    w.key("last_phase", 2);
    w.raw("null");  // nothing sets it
    w.key("install_dir_present", 2);
    w.raw(ctx.install_dir_present ? (*ctx.install_dir_present ? "true" : "false") : "null");
    if (lock.owns_lock()) lock.unlock();
    w.newline(1);
    w.put('}');
    w.newline(0);
    w.put('}');
    w.flush();
    ::close(fd);
}

// Writes a report only for the first fault in the process, and only when this thread is not
// already writing one and no panic or terminate path has begun. Then the previous action for this
// signal comes back and the signal is raised again, so the process ends, or the prior handler
// runs, as it would without the hook. errno is restored because the handler may interrupt code
// between a call and its errno check.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const bool first = !in_signal_handler.exchange(true);
    if (first && !writing_report && !fatal_path_started.load() && signal_state != nullptr) {
        write_signal_report(sig, info, context);
    }
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (kSignals[i] == sig && signal_state != nullptr) ::sigaction(sig, &signal_state->previous[i], nullptr);
    }
    errno = saved_errno;
    // Pending until the handler returns, then delivered to the restored action.
    ::raise(sig);
}

// Callback for dl_iterate_phdr; returning 1 stops after the first object. Its lowest and highest
// PT_LOAD addresses give the range write_address tests, and dlpi_addr is the base that offsets are
// taken from.
int find_executable(dl_phdr_info* info, std::size_t, void* data) {
    auto* s = static_cast<SignalState*>(data);
    // The first object is the program itself.
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    s->exe_base = info->dlpi_addr;
    s->exe_start = lo;
    s->exe_end = hi;
    return 1;
}

// Everything that allocates happens here: the folder path, the os JSON, the executable's name and
// range, and the mapped buffers.
void install_signal_handlers() {
    // Created now: the handler must not be the first to touch them.
    (void)crash_ring();
    (void)report_context_snapshot();
    auto* s = new SignalState();
    s->crash_dir = dirs::crash_dir().string();
    // "." when no crash folder is known. Trailing slashes are trimmed so the join adds exactly
    // one, while a lone "/" is kept.
    if (s->crash_dir.empty()) s->crash_dir = ".";
    while (s->crash_dir.size() > 1 && s->crash_dir.back() == '/') s->crash_dir.pop_back();
    std::string os = json::write_pretty([] {
        const platform::OsInfo info = platform::os_info();
        json::Value v = json::Value::object();
        v["name"] = info.name;
        v["version"] = info.version;
        v["display_version"] = nullable(info.display_version);
        v["build"] = info.build ? json::Value(*info.build) : json::Value(nullptr);
        v["arch"] = info.arch;
        return v;
    }());
    // Each newline of write_pretty's output gets two more spaces so the object nests one level
    // deep; pos += 3 steps past the inserted text.
    for (std::size_t pos = 0; (pos = os.find('\n', pos)) != std::string::npos; pos += 3) os.replace(pos, 1, "\n  ");
    s->os_json = std::move(os);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // "main" when /proc/self/exe cannot be read.
    s->exe_name = ec ? "main" : exe.filename().string();
    ::dl_iterate_phdr(&find_executable, s);

    // 64 bytes cover the 41 the file name, '/' and terminator need.
    const std::size_t path_cap = s->crash_dir.size() + 64;
    void* mem = ::mmap(nullptr, kWriteBuffer + path_cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without the buffer no handlers are installed, and the signals keep their previous actions.
    if (mem == MAP_FAILED) return;
    s->buffer = static_cast<char*>(mem);
    s->path = s->buffer + kWriteBuffer;
    s->path_cap = path_cap;

    // A stack overflow leaves no stack to run the handler on.
    void* alt = ::mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // If this mapping fails the handlers still go in, but they run on the faulting thread's own
    // stack.
    if (alt != MAP_FAILED) {
        stack_t st{};
        st.ss_sp = alt;
        st.ss_size = kAltStack;
        ::sigaltstack(&st, nullptr);
    }
    // Loads the unwinder now: its first use may allocate.
    void* warm[4];
    ::backtrace(warm, 4);

    // Set before any sigaction, so a handler never sees the state unset once it is installed.
    signal_state = s;
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    // SA_ONSTACK runs the handler on the alternate stack registered above.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &s->previous[i]);
}

}  // namespace

// Writes a file but neither sets fatal_path_started nor sends an event, so it returns to its
// caller, and a later crash still gets its own report.
void report_escaped_exception(std::string_view where) noexcept {
    try {
        write_crash_file(PanicRecord{current_exception_message(), std::string(where), capture_backtrace()}, kVersion);
    } catch (...) {
    }
}

void install_crash_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The previous handler is kept for call_previous_terminate.
        previous_terminate = std::set_terminate(&on_terminate);
        install_signal_handlers();
    });
}

// Only the first of panic and terminate reports; the message also goes to stderr, then come the
// file and the event, and then the previous terminate handler or abort.
void panic(std::string_view message, std::source_location where) {
    if (!fatal_path_started.exchange(true)) {
        try {
            const std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                                         std::to_string(where.column());
            std::fprintf(stderr, "corvantis-launcher panicked at %s:\n%.*s\n", location.c_str(),
                         static_cast<int>(message.size()), message.data());
            run_fatal_path(std::string(message), location);
        } catch (...) {
        }
    }
    call_previous_terminate();
}

}  // namespace corvantis::crash
