/*
 * Produces stored password values, checks passwords against two stored layouts and limits how many
 * callers do this work at once. VerifyPassword chooses the layout from the stored value alone, and
 * a value of neither layout matches nothing. HashPassword writes the four fields that
 * VerifyCurrent splits and parses, so the two have to change together. HashGate is not used by the
 * hashing functions themselves: a caller holds a Slot around the work, and the Slot's destructor
 * gives it back.
 */
#include "auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include "auth/base64.h"

namespace tw::auth {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or a non-hex digit gives nullopt, but empty input gives an empty string, so
// VerifyCurrent tests for that itself. "4a" becomes (4 << 4) | 10 = 74.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = char((hi << 4) | lo);
  }
  return out;
}

bool Derive(std::string_view password, std::string_view salt, int iterations, size_t len,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                           iterations, EVP_sha256(), int(len), out) == 1;
}

// The minimum length keeps the subtraction in VerifyLegacy from wrapping around.
bool IsLegacyLayout(std::string_view stored) {
  if (stored.size() < kLegacyTailDigits || stored.size() % 2 != 0) return false;
  for (char c : stored) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

// Iteration count and key length come from the stored value, so existing values still verify after
// the constants used by HashPassword change.
VerifyResult VerifyCurrent(std::string_view password, std::string_view stored) {
  // tag $ iterations $ salt $ key
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t pos = stored.find('$', start);
    fields.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (fields.size() != 4 || fields[0] != kPasswordTag) return {};
  int iterations = 0;
  auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), iterations);
  // The number must fill its field: "1000x" stops at the x and is rejected, as is a count that
  // overflows int.
  if (ec != std::errc() || end != fields[1].data() + fields[1].size() || iterations <= 0) return {};
  std::optional<std::string> salt = HexDecode(fields[2]);
  std::optional<std::string> key = HexDecode(fields[3]);
  if (!salt || !key || salt->empty() || key->empty()) return {};
  std::string derived(key->size(), '\0');
  if (!Derive(password, *salt, iterations, derived.size(),
              reinterpret_cast<unsigned char*>(derived.data()))) {
    return {};
  }
  return {CRYPTO_memcmp(derived.data(), key->data(), key->size()) == 0, false};
}

// Compares the password's hex digits with everything before the tail: "Hi" is expected as "4869".
// The legacy flag is set on a mismatch too, so callers test match first.
VerifyResult VerifyLegacy(std::string_view password, std::string_view stored) {
  std::string_view head = stored.substr(0, stored.size() - kLegacyTailDigits);
  std::string expected = HexLower(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  if (head.size() != expected.size()) return {false, true};
  // Fold the stored digits to lower case: "4A" and "4a" are the same byte.
  std::string folded(head);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  }
  return {CRYPTO_memcmp(folded.data(), expected.data(), expected.size()) == 0, true};
}

}  // namespace

// Each call draws a new salt, so one password gives different stored values and only
// VerifyPassword can compare them. On failure *stored is left unchanged.
Status HashPassword(std::string_view password, std::string* stored) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return Status::Error("HashPassword: secure random source failed");
  unsigned char key[kDerivedKeyBytes];
  if (!Derive(password, std::string_view(reinterpret_cast<char*>(salt), sizeof salt), kPbkdf2Iterations,
              sizeof key, key)) {
    return Status::Error("HashPassword: PBKDF2 failed");
  }
  *stored = std::string(kPasswordTag) + "$" + std::to_string(kPbkdf2Iterations) + "$" +
            HexLower(salt, sizeof salt) + "$" + HexLower(key, sizeof key);
  return Status::OK();
}

VerifyResult VerifyPassword(std::string_view password, std::string_view stored) {
  if (stored.size() > kPasswordTag.size() && stored.substr(0, kPasswordTag.size()) == kPasswordTag &&
      stored[kPasswordTag.size()] == '$') {
    return VerifyCurrent(password, stored);
  }
  if (IsLegacyLayout(stored)) return VerifyLegacy(password, stored);
  return {};
}

}  // namespace tw::auth

namespace tw::auth {

HashGate::Slot& HashGate::Slot::operator=(Slot&& other) noexcept {
  // Without this test a self-move would release the slot here and again in the destructor.
  if (this != &other) {
    if (gate_ != nullptr) gate_->Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

HashGate::Slot::~Slot() {
  if (gate_ != nullptr) gate_->Release();
}

HashGate::HashGate(int slots, int queue, std::chrono::milliseconds max_wait)
    : slots_(std::max(slots, 1)), queue_(std::max(queue, 0)), max_wait_(max_wait) {}

// hardware_concurrency may return 0 when the count is unknown.
int HashGate::DefaultSlots() { return std::max(1, int(std::thread::hardware_concurrency())); }

HashGate::Slot HashGate::Acquire() {
  std::unique_lock lock(mu_);
  // A newcomer takes a free slot only when nobody waits, or it would overtake the queue.
  if (in_use_ < slots_ && waiting_.empty()) {
    ++in_use_;
    return Slot(this);
  }
  if (int(waiting_.size()) >= queue_) return Slot();
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  // Tickets keep arrival order. With tickets 7 and 8 waiting and two slots freed, 8 may wake
  // first, see 7 in front and sleep again, so 7 has to notify once it leaves the queue.
  const bool got = freed_.wait_for(lock, max_wait_, [&] { return in_use_ < slots_ && waiting_.front() == ticket; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (!got) {
    // Leaving may put another waiter at the front while a slot is free.
    freed_.notify_all();
    return Slot();
  }
  ++in_use_;
  // The next waiter may find a second free slot.
  if (!waiting_.empty()) freed_.notify_all();
  return Slot(this);
}

int HashGate::waiting() {
  std::lock_guard lock(mu_);
  return int(waiting_.size());
}

void HashGate::Release() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  // Only the front ticket can proceed, and notify_one might wake a different waiter.
  freed_.notify_all();
}

}  // namespace tw::auth
