#pragma once
// Bounds of the WINS server shared by the server, its pulls and the pipe
// that answers partners' pulls.

#include <cstdint>

namespace ZnWinsLimits {

// The largest partner answer a pull buffers, and the largest answer the
// pipe gives.
inline constexpr uint32_t kMaxPullBytes = 16u << 20;
// Names the database holds; a registration of a new name beyond gets RCODE 2.
inline constexpr uint32_t kMaxEntries = 100000;
// Owner checks waiting for their holder at once.
inline constexpr uint32_t kMaxOwnerChecks = 1024;
// Addresses one query answer lists: six bytes each, they keep its RDLENGTH
// and the datagram within their 16-bit bounds.
inline constexpr uint32_t kMaxListed = 10000;
// Partners pulled from.
inline constexpr uint32_t kMaxPartners = 64;

}  // namespace ZnWinsLimits
