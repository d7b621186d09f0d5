// The configuration record, read once from config.yaml at start-up.
//
// Thread safety: start-up reads the record once and hands it (read-only) to the services and
// handlers that need it; it may then be read from any thread without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/status.h"

namespace tw::config {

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
  std::string deepseek_base_url;  // provider base address; default "https://api.deepseek.com"
  std::string model_hub;          // model hub address; default "https://huggingface.co"
  std::string llm_model;          // `model` sent to the provider; default "deepseek-chat"
};

// Parses YAML text into *out (keys matched without regard to case, values converted leniently,
// unknown keys ignored). On failure *out is unspecified and the error says what failed.
Status Parse(std::string_view yaml_text, AppConfig* out);

// Start-up step: reads ./config.yaml into *out (left as it was on failure). Writes one line to
// standard output on a read or decode failure, as start-up expects.
Status Init(AppConfig* out);

}  // namespace tw::config
