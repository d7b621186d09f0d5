/*
 * Turns a finished Context into a cpp-httplib response in one of two ways. A plain answer has its
 * headers and body copied at once. A streamed one is only set up here: httplib later calls the
 * provider, which runs the stream body through a writer around its sink, and then the releaser,
 * which ends the stream.
 */
#include "http/transport.h"

#include <strings.h>

#include <httplib.h>

namespace tw::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, Context& ctx) : sink_(sink), ctx_(ctx) {}
  bool Write(std::string_view data) override {
    // After one failed write the rest fail at once without touching the sink, and only accepted
    // bytes are counted.
    if (!ok_) return false;
    if (data.empty()) return true;
    ok_ = sink_.write(data.data(), data.size());
    if (ok_) ctx_.CountStreamed(data.size());
    return ok_;
  }

 private:
  httplib::DataSink& sink_;
  Context& ctx_;
  bool ok_ = true;
};

}  // namespace

void WriteAnswer(std::shared_ptr<Context> ctx, httplib::Response& res) {
  res.status = ctx->status();
  const bool stream = ctx->streaming();
  std::string content_type;
  for (const auto& [name, value] : ctx->response_headers()) {
    // The transport writes the framing headers itself.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (stream && EqualFold(name, "Content-Type")) {
      // Held back because set_chunked_content_provider adds the Content-Type itself; setting it
      // here too would send it twice.
      content_type = value;
      continue;
    }
    res.set_header(name, value);
  }
  if (!stream) {
    res.body = ctx->response_body();
    return;
  }
  res.set_chunked_content_provider(
      content_type,
      [ctx](size_t /*offset*/, httplib::DataSink& sink) {
        ctx->MarkStreamStarted();
        SinkWriter writer(sink, *ctx);
        try {
          ctx->stream_body()(writer);
        } catch (...) {
          if (ctx->stream_fault_handler) ctx->stream_fault_handler(*ctx, std::current_exception());
        }
        // The whole stream comes out of one call, so the chunks are ended here, after a fault too.
        sink.done();
        return true;
      },
      [ctx](bool /*success*/) { ctx->FinishStream(); });
}

}  // namespace tw::http
