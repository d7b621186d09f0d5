// The configuration record, read once from config.yaml at start-up.
//
// Thread safety: start-up reads the record once and hands it (read-only) to the services and
// handlers that need it; it may then be read from any thread without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/status.h"

namespace tw::config {

// The provider's base address and model name when config.yaml leaves them empty; the one place
// they are written (the settings seed takes the base address from here too).
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultLlmModel = "deepseek-chat";

// Shortest token_signing_key accepted, in bytes: a shorter key can be guessed and tokens forged.
inline constexpr size_t kMinSigningKeyBytes = 32;
// The model hub the embedding model is fetched from when config.yaml names none.
inline constexpr const char* kDefaultModelHub = "https://huggingface.co";

struct AppConfig {
  std::string addr;
  std::string name;
  std::string mode;
  int32_t port = 0;
  std::string start_time;  // YYYY-MM-DD, epoch of the identifier generator
  int64_t machine_id = 0;  // 0..1023
  int64_t chunk_size = 0;
  int64_t chunk_overlap = 0;
  int64_t deepseek_timeout = 0;  // seconds; 0 means no limit
  bool tls = false;
  std::string certificatefile;
  std::string privatekeyfile;
  log::LogConfig log;

  // Values that must never be built into the program.
  std::string token_signing_key;
  std::string initial_admin_password;

  // Installation choices beyond the core record (documented in config.example.yaml).
  std::string deepseek_base_url;  // provider base address; default kDefaultProviderBaseUrl
  std::string model_hub;          // model hub address; default kDefaultModelHub
  std::string llm_model;          // `model` sent to the provider; default kDefaultLlmModel

  // Exposure to strangers (documented in config.example.yaml). Lists are YAML sequences; a single
  // text is taken as a list of one.
  // Origins (scheme://host[:port]) whose pages may read answers across origins; empty: none.
  std::vector<std::string> cors_origins;
  // Peers (addresses or address/prefix ranges) whose X-Forwarded-For / X-Real-IP is believed;
  // by default the loopback addresses, so a reverse proxy on the same machine works.
  std::vector<std::string> trusted_proxies = {"127.0.0.0/8", "::1"};
  // Question admission: questions answered at once server-wide, questions per minute from one
  // client address, and the longest question in characters. 0 turns a limit off.
  int64_t qa_max_in_flight = 64;
  int64_t qa_rate_per_minute = 20;
  int64_t qa_max_question_chars = 4000;
  // The approximate vector index (documented in config.example.yaml): questions use it once it is
  // built and the base holds at least this many sections; 0 (the default) never builds it.
  int64_t approx_index_min_sections = 0;
  // Candidates a search of it keeps (hnswlib's ef): more finds more of the true nearest, slower.
  int64_t approx_index_ef = 64;
  // Where the data lives (documented in config.example.yaml): "sqlite" (the default, tidewell.db
  // in the working folder) or "postgres" (the database postgres_dsn names, which several servers
  // may share).
  std::string database = "sqlite";
  std::string postgres_dsn;
};

// Parses YAML text into *out (keys matched without regard to case, values converted leniently,
// unknown keys ignored). A token_signing_key that is missing, empty or shorter than
// kMinSigningKeyBytes fails, and so does a database other than sqlite or postgres, or postgres
// without a postgres_dsn. On failure *out is unspecified and the error says what failed.
Status Parse(std::string_view yaml_text, AppConfig* out);

// Start-up step: reads ./config.yaml into *out (left as it was on failure). Writes one line to
// standard output on a read or decode failure, as start-up expects.
Status Init(AppConfig* out);

}  // namespace tw::config
