#pragma once
#include <cstdint>
#include <string>

namespace pelto {

// The human byte-size form: "1024 B", "1.00 KiB", "1024.00 KiB", … "x.xx TiB".
std::string format_bytes(std::int64_t n);

}  // namespace pelto
