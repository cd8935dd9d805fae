#include "commands/heal.hpp"

#include <sys/stat.h>

#include "commands/install/swap.hpp"

namespace corvantis {

std::expected<InstallSignature, InstallError> locate_install_signature(const std::filesystem::path& install_dir) {
    auto record = read_install_record(install_dir);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(InstallError::BadPlan{"no install state; nothing to verify/repair"});
    auto signature = install_dir / kInstallSignatureFile;
    struct stat st {};
    if (::stat(signature.c_str(), &st) != 0) {
        return std::unexpected(InstallError::BadPlan{std::string(kInstallSignatureFile) + " missing at " +
                                                     display_path(signature) + " \u2014 reinstall to recreate it"});
    }
    return InstallSignature{std::move(**record), install_dir, std::move(signature)};
}

std::string serialize_heal_outcome(HealOutcome outcome) {
    return outcome == HealOutcome::repaired ? "\"repaired\"" : "\"already_healthy\"";
}

}  // namespace corvantis
