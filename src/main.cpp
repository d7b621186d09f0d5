// Entry point: the start-up steps in their fixed order, serving, the wait for a stop signal and
// the shutdown. Each step makes one service, owned here; each module's routes are handed the
// services they use (docs/architecture.md). Services are destroyed in reverse order of creation
// (the logger last) however start-up ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/config.h"
#include "core/foreground.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/snowflake.h"
#include "core/status.h"
#include "auth/guess_throttle.h"
#include "auth/middleware.h"
#include "auth/password.h"
#include "auth/routes.h"
#include "auth/shared_guess_counts.h"
#include "auth/rsa_key.h"
#include "auth/store_hooks.h"
#include "auth/token.h"
#include "chat/chat_log_writer.h"
#include "chat/qa_admission.h"
#include "chat/routes.h"
#include "chat/source_ledger.h"
#include "dictionary/routes.h"
#include "dictionary/udsw_store.h"
#include "dictionary/udw_store.h"
#include "dictionary/word_replay.h"
#include "http/binding.h"
#include "http/frontend.h"
#include "http/router.h"
#include "http/server.h"
#include "knowledge/approx_index.h"
#include "knowledge/index_sync.h"
#include "knowledge/keyword_index.h"
#include "knowledge/knowledge.h"
#include "knowledge/progress.h"
#include "knowledge/retrieval_settings.h"
#include "knowledge/retriever.h"
#include "knowledge/routes.h"
#include "knowledge/source_sections.h"
#include "knowledge/vector_index.h"
#include "knowledge/tables.h"
#include "landing/routes.h"
#include "nlp/embedder.h"
#include "nlp/segmenter.h"
#include "nlp/text_splitter.h"
#include "store/cache.h"
#include "store/change_feed.h"
#include "store/database.h"
#include "store/migrate.h"

namespace {

using tw::Status;
namespace log = tw::log;

// How long shutdown waits for requests in progress.
constexpr std::chrono::seconds kShutdownLimit{5};
// glibc malloc arenas: a few, so the memory one large request frees is reused by the next
// instead of staying in an arena of its own (measured: bench/knowledge/api_ingest.sh).
constexpr int kMallocArenas = 2;
// Idle database connections kept open when memory is given back (after a large document, or
// once the worker pool is back at its minimum after a crowd).
constexpr int kIdleConnectionsAfterDocument = 2;
// An add or edit whose text reaches this size gives memory back to the system afterwards (a
// trim takes milliseconds; embedding such a text, a second or more).
constexpr size_t kTrimAfterDocumentBytes = size_t{64} << 10;
// The models folder, relative to the working folder (the database file: store/options.h).
constexpr const char* kModelsDir = "models";

// Flushes and stops the logger when the entry point returns, whichever way.
struct LoggerShutdown {
  LoggerShutdown() = default;
  LoggerShutdown(const LoggerShutdown&) = delete;
  LoggerShutdown& operator=(const LoggerShutdown&) = delete;
  ~LoggerShutdown() { log::Shutdown(); }
};

// What this server holds in memory of the database, for applying the other servers' changes
// (PostgreSQL). Filled during start-up, before the change listener's thread starts.
struct Copies {
  tw::store::Pool* db = nullptr;
  tw::knowledge::VectorIndex* vectors = nullptr;
  tw::knowledge::ApproxIndex* approx = nullptr;
  tw::nlp::Segmenter* segmenter = nullptr;
  tw::dictionary::WordReplay* words = nullptr;
  tw::chat::DsSettings* ds = nullptr;
  tw::knowledge::RetrievalSettingsStore* retrieval = nullptr;
  tw::store::ByteCache* persons = nullptr;
};

// Applies another server's notice (store/change_feed.h) to this server's copy of what it names.
void ApplyChange(const Copies& c, std::string_view what) {
  Status st;
  int32_t hid = 0;
  if (tw::knowledge::ParseDocumentNotice(what, &hid)) {
    if (c.vectors != nullptr) st = tw::knowledge::SyncVectors(*c.db, *c.vectors, c.approx, hid);
  } else if (what == "udw") {
    st = c.words->Words(*c.db, *c.segmenter);
  } else if (what == "udsw") {
    st = c.words->StopWords(*c.db, *c.segmenter);
  } else if (what == "ds") {
    st = c.ds->Load();
  } else if (what == "retrieval") {
    st = c.retrieval->Load();
  } else if (what.substr(0, tw::store::cache::kPerson.size() + 1) == std::string(tw::store::cache::kPerson) + ":") {
    c.persons->Erase(what);
  }
  if (!st.ok()) log::Warn("change listener: applying a change failed:", {log::Str("change", std::string(what)), log::Err(st.message())});
}

// After the listener lost its connection: every copy read again from the tables.
void CatchUp(const Copies& c) {
  Status st;
  if (c.vectors != nullptr) st = tw::knowledge::SyncVectors(*c.db, *c.vectors, c.approx, 0);
  if (Status w = c.words->Words(*c.db, *c.segmenter); st.ok()) st = w;
  if (Status w = c.words->StopWords(*c.db, *c.segmenter); st.ok()) st = w;
  if (Status w = c.ds->Load(); st.ok()) st = w;
  if (Status w = c.retrieval->Load(); st.ok()) st = w;
  c.persons->Clear();
  if (!st.ok()) log::Warn("change listener: catching up failed:", {log::Err(st.message())});
}

// Stops the change listener's thread before the services it applies changes to are destroyed.
struct ListenerStop {
  explicit ListenerStop(tw::store::ChangeListener* l) : listener(l) {}
  ListenerStop(const ListenerStop&) = delete;
  ListenerStop& operator=(const ListenerStop&) = delete;
  ~ListenerStop() {
    if (listener != nullptr) listener->Stop();
  }
  tw::store::ChangeListener* listener;
};

// Logs a failed start-up step the way every step after the logger reports it.
bool StepFailed(const Status& st, const char* message) {
  if (st.ok()) return false;
  log::Error(message, {log::Err(st.message())});
  return true;
}

// `tidewell --migrate-to-postgres`, run in the working folder of a server on SQLite: copies its
// tidewell.db into the empty PostgreSQL database that config.yaml's postgres_dsn names, prints
// each table's counts, and exits (0 once everything is committed; nothing is kept otherwise).
constexpr std::string_view kMigrateFlag = "--migrate-to-postgres";

int MigrateToPostgres() {
  tw::config::AppConfig conf;
  if (Status st = tw::config::Init(&conf); !st.ok()) return 1;  // Init printed why
  tw::store::MigrateOptions options;
  options.sqlite_path = std::string(tw::store::kDbFileName);
  options.postgres_dsn = conf.postgres_dsn;
  Status st = tw::store::OrderTables(tw::knowledge::KnowledgeTables(), &options.tables);
  const std::vector<tw::store::Table>& startup = tw::knowledge::StartupTables();
  options.tables.insert(options.tables.end(), startup.begin(), startup.end());
  std::vector<tw::store::MigratedTable> copied;
  if (st.ok()) st = tw::store::MigrateToPostgres(options, std::cout, &copied);
  if (!st.ok()) {
    std::cerr << "migrate to postgres failed: " << st.message() << "\nnothing was kept in PostgreSQL" << std::endl;
    return 1;
  }
  std::cout << "copied " << copied.size() << " tables; every count matches. Set database: postgres in config.yaml "
            << "and start the server." << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A one-off tool instead of the server; any other argument is ignored, as it always was.
  if (argc > 1 && argv[1] == kMigrateFlag) return MigrateToPostgres();
  // Before any thread of ours allocates; a refusal leaves glibc's default and is not fatal.
  const Status arenas = tw::platform::LimitMallocArenas(kMallocArenas);
  // libcurl (the provider client, the model download) is set up here, once, before any thread.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cout << "curl global init failed" << std::endl;
    return 1;
  }
  // Ctrl+C and termination requests are queued from here on.
  if (Status st = tw::platform::CatchStopSignals(); !st.ok()) {
    std::cout << "catch stop signals failed: " << st.message() << std::endl;
    return 1;
  }

  // 1. Configuration.
  tw::config::AppConfig conf;
  if (Status st = tw::config::Init(&conf); !st.ok()) {
    std::cout << "ConfigInit settings failed: " << st.message() << std::endl;
    return 1;
  }

  // 2. Logger.
  if (Status st = log::Init(conf.log, conf.mode); !st.ok()) {
    std::cout << "init logger failed: " << st.message() << std::endl;
    return 1;
  }
  const LoggerShutdown logger_shutdown;
  // 3. The logger announces itself.
  log::Info("logger init success...");
  if (!arenas.ok()) log::Warn("limit malloc arenas failed:", {log::Err(arenas.message())});

  // 4. Identifier generator.
  std::unique_ptr<tw::snowflake::Generator> ids;
  if (StepFailed(tw::snowflake::Init(conf.start_time, conf.machine_id, &ids), "snowflake Init failed:")) {
    return 1;
  }

  // 5. Database: schema, seed, key pair.
  tw::auth::Rsa rsa;
  tw::chat::DsOwner ds;
  std::unique_ptr<tw::store::Pool> db;
  {
    tw::store::InitOptions options;
    options.db_path = std::string(tw::store::kDbFileName);
    if (conf.database == "postgres") {
      options.backend = tw::store::Backend::kPostgres;
      options.postgres_dsn = conf.postgres_dsn;
    }
    options.seed.admin_password = conf.initial_admin_password;
    options.seed.provider_base_url = conf.deepseek_base_url;
    options.seed.new_id = [&ids] { return ids->Next(); };
    tw::auth::UseAccountHooks(&options, &rsa);
    tw::knowledge::UseKnowledgeTables(&options);
    // Provider settings and client (the settings row's key is unsealed with the signing key).
    options.load_settings = [&conf, &ds](tw::store::Pool& pool) {
      return tw::chat::InitDsClient(conf.deepseek_timeout, pool, conf.token_signing_key, &ds);
    };
    if (StepFailed(tw::store::Init(options, &db), "init database failed:")) return 1;
  }
  // Servers sharing a PostgreSQL database need node numbers of their own.
  tw::store::Conn machine_id_lease;
  if (conf.database == "postgres" &&
      StepFailed(tw::store::HoldMachineId(*db, conf.machine_id, &machine_id_lease), "claim machine_id failed:")) {
    return 1;
  }
  // Servers sharing a PostgreSQL database keep their in-memory copies in step: each announces
  // its changes (tagged with its machine_id) and one listener applies the others'. It listens
  // from here on, before the copies are read, so that no change committed meanwhile is missed.
  tw::store::ChangeFeed changes;
  Copies copies;
  std::unique_ptr<tw::store::ChangeListener> listener;
  if (conf.database == "postgres") {
    changes = tw::store::ChangeFeed(std::to_string(conf.machine_id));
    listener = std::make_unique<tw::store::ChangeListener>(
        conf.postgres_dsn, changes.origin(),
        tw::store::ChangeListener::Handlers{[&copies](std::string_view what) { ApplyChange(copies, what); },
                                            [&copies] { CatchUp(copies); }});
    if (StepFailed(listener->Connect(), "init change listener failed:")) return 1;
  }
  // The knowledge module's section index, built once for a database written before it existed.
  if (StepFailed(tw::knowledge::InitSectionIndex(*db), "init knowledge section index failed:")) return 1;
  // The sections' vectors in memory, for the nearest sections of a question; the vector table
  // stays the truth and takes over when the load fails. A large base reports its progress.
  std::unique_ptr<tw::knowledge::VectorIndex> vectors = std::make_unique<tw::knowledge::VectorIndex>();
  {
    const auto started = std::chrono::steady_clock::now();
    const Status st = vectors->Load(*db, [](size_t read, size_t total) {
      std::cout << "vector index: " << read << " / " << total << " sections loaded" << std::endl;
    });
    if (!st.ok() && conf.database == "postgres") {
      // PostgreSQL has no vector search of its own: the index is the only one.
      StepFailed(st, "init vector index failed:");
      return 1;
    }
    if (StepFailed(st, "init vector index failed, the vector table answers instead:")) {
      vectors.reset();
    } else if (vectors->size() >= 100000) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::cout << "vector index: " << vectors->size() << " sections in " << ms.count() << " ms, "
                << (vectors->MemoryBytes() >> 20) << " MiB, " << tw::knowledge::ScanIsaName(vectors->isa()) << std::endl;
    }
  }
  // The approximate index of a large base (approx_index_min_sections > 0): built from the exact
  // index on its own thread while the exact index answers.
  std::unique_ptr<tw::knowledge::ApproxIndex> approx;
  if (vectors != nullptr && conf.approx_index_min_sections > 0) {
    tw::knowledge::ApproxIndex::Options options;
    options.min_sections = static_cast<size_t>(conf.approx_index_min_sections);
    options.ef = static_cast<int>(conf.approx_index_ef);
    approx = std::make_unique<tw::knowledge::ApproxIndex>(std::move(options));
    approx->Start(*vectors);
  }
  // The retrieval settings: their own table, created with the defaults when missing.
  tw::knowledge::RetrievalSettingsStore retrieval_settings(*db);
  if (StepFailed(retrieval_settings.Load(), "init retrieval settings failed:")) return 1;

  // 6. Person cache.
  std::unique_ptr<tw::store::ByteCache> persons;
  if (StepFailed(tw::store::NewPersonCache(tw::store::kPersonCacheLifetime, &persons), "cache Init failed:")) return 1;

  // 7. Field-check messages.
  tw::http::FieldLang field_lang = tw::http::FieldLang::kZh;
  if (StepFailed(tw::http::ParseFieldLang("zh", &field_lang), "init validator trans failed:")) return 1;

  // 8. Embedding model. Its batch passes (and an add's cutting and writing) step aside while a
  // question is in its own part: questions first.
  tw::Foreground foreground;
  std::unique_ptr<tw::nlp::Embedder> embedder;
  if (StepFailed(tw::nlp::InitEmbedder(kModelsDir, conf.model_hub, &embedder), "init embedder failed:")) return 1;
  embedder->SetForeground(&foreground);

  // 9. Word segmenter.
  std::unique_ptr<tw::nlp::Segmenter> segmenter;
  if (StepFailed(tw::nlp::InitSegmenter(&segmenter), "init participle failed:")) return 1;

  // 10. Text splitter.
  std::unique_ptr<tw::nlp::TextSplitter> splitter;
  if (StepFailed(tw::nlp::InitSplitter(conf.chunk_size, conf.chunk_overlap, &splitter), "init splitter failed:")) {
    return 1;
  }

  // 11-12. The users' own words and stop words, replayed into the segmenter.
  if (StepFailed(tw::dictionary::InitUDW(*db, *segmenter), "InitUDW failed:")) return 1;
  if (StepFailed(tw::dictionary::InitUDSW(*db, *segmenter), "InitUDSW failed:")) return 1;
  // The rows just replayed, as the replay of another server's changes compares against them.
  tw::dictionary::WordReplay word_replay;
  if (listener != nullptr) {
    if (StepFailed(word_replay.Words(*db, *segmenter), "InitUDW failed:")) return 1;
    if (StepFailed(word_replay.StopWords(*db, *segmenter), "InitUDSW failed:")) return 1;
  }
  // The keyword index of the sections, built once for a database written before it existed (cut
  // with the users' words just replayed).
  bool recut_pending = false;
  if (StepFailed(tw::knowledge::InitKeywordIndex(*db, *segmenter, &recut_pending), "init knowledge keyword index failed:")) {
    return 1;
  }

  // The token codec, built once, and the heap trim after large documents.
  const tw::auth::TokenCodec tokens(conf.token_signing_key);
  // Before each trim, the idle database connections beyond a few close and the embedder gives
  // back its scratch: after a large document both hold tens of MiB the next question does not need.
  const tw::platform::MemoryRelease memory(
      kTrimAfterDocumentBytes, {[&db] { db->TrimIdle(kIdleConnectionsAfterDocument); },
                                [&embedder] { embedder->ReleaseScratch(); }});

  // Question answering: retrieval from the knowledge base, admission of questions, the single
  // writer of chat log rows, what the provider address must not point at, the provider, and the
  // sources given lately with the reader of their text.
  const tw::knowledge::SectionRetriever retriever(*db, *segmenter, *embedder, vectors.get(), approx.get());
  tw::chat::SourceLedger source_ledger;
  const tw::knowledge::StoredSectionSource source_sections(*db);
  tw::chat::QaAdmission admission({conf.qa_max_in_flight, conf.qa_rate_per_minute});
  tw::chat::ChatLogWriter chat_log(*db);
  const tw::chat::SelfAddress self{conf.port, [] { return tw::platform::GetLocalIPs(); }};
  tw::chat::Services chat;
  chat.db = db.get();
  chat.settings = ds.settings.get();
  chat.client = ds.client.get();
  chat.admission = &admission;
  chat.log_writer = &chat_log;
  chat.retriever = &retriever;
  chat.self = &self;
  chat.llm_model = conf.llm_model;
  chat.max_question_chars = conf.qa_max_question_chars;
  chat.tokens = &tokens;
  chat.retrieval_settings = &retrieval_settings;
  chat.sources = &source_ledger;
  chat.sections = &source_sections;
  chat.foreground = &foreground;

  // Knowledge documents: the registry of adds, edits and re-cuts in flight, and what the /kn
  // routes use. The re-cutter redoes the keyword rows after a change of the users' words; a re-cut
  // the last run left unfinished runs again now.
  tw::knowledge::Progress kn_progress;
  tw::knowledge::KeywordRecutter recutter(*db, *segmenter, &kn_progress);
  if (recut_pending) recutter.Request();
  const tw::knowledge::Services kn{.tokens = &tokens,
                                   .db = db.get(),
                                   .persons = persons.get(),
                                   .segmenter = segmenter.get(),
                                   .embedder = embedder.get(),
                                   .splitter = splitter.get(),
                                   .progress = &kn_progress,
                                   .memory = &memory,
                                   .retriever = &retriever,
                                   .recut = &recutter,
                                   .vectors = vectors.get(),
                                   .approx = approx.get(),
                                   .foreground = &foreground,
                                   .changes = &changes};

  // Against password guessing: the back-off and the cap on password hashing every login shares.
  // On PostgreSQL the failure counts are shared by every server on the database.
  std::unique_ptr<tw::auth::DbGuessCounts> shared_guesses;
  if (conf.database == "postgres" &&
      StepFailed(tw::auth::DbGuessCounts::Open(*db, &shared_guesses), "init login back-off failed:")) {
    return 1;
  }
  tw::auth::GuessThrottle guess_throttle(shared_guesses.get());
  tw::auth::HashGate hash_gate(tw::auth::HashGate::DefaultSlots(),
                               tw::auth::HashGate::DefaultSlots() * tw::auth::HashGate::kQueuePerSlot);

  // What each module's routes use.
  const tw::auth::Services accounts{db.get(), persons.get(), &rsa,       &tokens,
                                    ids.get(), &guess_throttle, &hash_gate, &changes};
  const tw::dictionary::Services dictionary{db.get(), persons.get(), segmenter.get(), &tokens, &recutter, &changes};
  const tw::landing::Services landing{db.get(), persons.get(), &tokens, conf.name};

  // The other servers' changes are applied from here on (PostgreSQL).
  ds.settings->AnnounceOn(&changes);
  retrieval_settings.AnnounceOn(&changes);
  copies = Copies{db.get(),          vectors.get(), approx.get(),         segmenter.get(),
                  &word_replay,      ds.settings.get(), &retrieval_settings, persons.get()};
  if (listener != nullptr) listener->Start();
  const ListenerStop listener_stop(listener.get());

  // 13. Router with the route table in registration order, then the front end.
  std::unique_ptr<tw::http::Router> router;
  const tw::http::RouterOptions router_options{conf.cors_origins, conf.trusted_proxies, field_lang};
  if (StepFailed(tw::http::NewRouter(conf.mode, router_options, &router), "init router failed:")) return 1;
  router->SetTokenCheck([&tokens](std::string_view authorization) {
    return tw::auth::BearerTokenValid(tokens, authorization);
  });
  {
    tw::http::RouterGroup v1 = router->Group("/api/v1");
    tw::auth::RegisterAuthRoutes(v1, accounts);
    tw::chat::RegisterChatRoutes(v1, chat);
    tw::knowledge::RegisterKnRoutes(v1, kn);
    tw::knowledge::RegisterRetrievalSettingsRoutes(v1, tokens, retrieval_settings);
    tw::landing::RegisterPubRoutes(v1, landing);
    tw::landing::RegisterLandRoutes(v1, landing);
    tw::dictionary::RegisterUdwRoutes(v1, dictionary);
    tw::dictionary::RegisterUdswRoutes(v1, dictionary);
    tw::auth::RegisterUserRoutes(v1, accounts);
    tw::landing::RegisterPing(*router, landing);
    tw::http::AddFrontend(*router);
  }

  // 14-15. Server record, HTTPS or HTTP.
  bool is_tls = conf.tls;
  if (is_tls) {
    // Only the paths are looked up here; the files are read when the server binds.
    Status cert = tw::platform::StatPath(conf.certificatefile);
    if (!cert.ok()) log::Error("get CertificateFile failed", {log::Err(cert.message())});
    Status key = tw::platform::StatPath(conf.privatekeyfile);
    if (!key.ok()) log::Error("get PrivateKeyFile failed", {log::Err(key.message())});
    if (!cert.ok() || !key.ok()) {
      log::Info("没有找到证书文件或私钥文件,系统将以http方式提供服务!");
      is_tls = false;
    }
  }
  // Every open connection is a descriptor: room for thousands of them.
  tw::http::RaiseOpenFileLimit();
  tw::http::ServerOptions server_options;
  if (is_tls) server_options.tls = tw::http::TlsFiles{conf.certificatefile, conf.privatekeyfile};
  // Once a crowd has gone, what its requests grew goes back to the system.
  server_options.on_workers_shrunk = [&memory] { memory.Release(); };
  tw::http::Server server(std::shared_ptr<const tw::http::Router>(router.get(), [](const tw::http::Router*) {}),
                          std::move(server_options));
  if (Status st = server.Bind(conf.port); !st.ok()) {
    log::Error("listen failed:", {log::Err(st.message())});
    return 1;
  }

  // 16. Banner in release mode.
  if (conf.mode == "release") {
    std::cout << tw::platform::BannerText(is_tls, tw::platform::GetLocalIPs(), conf.port)
              << std::flush;
  }

  // 17. Serving task.
  server.Start();

  // 18. Browser.
  tw::platform::OpenBrowser(std::string(is_tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(conf.port));

  // 19. Wait for a stop request, then shut down.
  tw::platform::WaitForStopSignal();
  log::Info("Shutdown Server...");
  if (!server.Shutdown(kShutdownLimit)) {
    log::Error("Server Shutdown failed:", {log::Err("context deadline exceeded")});
    log::Info("Server exiting");
    // Handlers that outlived the limit may still hold database connections; closing the pool
    // under them is unsafe. Their connections are cut; SQLite keeps the file consistent.
    log::Sync();
    std::_Exit(0);
  }
  log::Info("Server exiting");
  return 0;
}
