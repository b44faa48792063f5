#include "tun/quarn_stream.h"

#include "netstack/conn.h"
#include "netstack/engine.h"

namespace quarn::tun {

namespace {

// Until the engine carries data, its flows are held: every transfer fails,
// and dropping the stream aborts the flow.
class QuarnTcpStream final : public TcpStream {
 public:
  QuarnTcpStream(std::shared_ptr<netstack::Conn> conn, std::shared_ptr<netstack::EngineShared> shared)
      : conn_(std::move(conn)), shared_(std::move(shared)) {
    conn_->handed.store(true, std::memory_order_release);
  }
  ~QuarnTcpStream() override {
    conn_->close_mode.store(static_cast<std::uint32_t>(netstack::CloseMode::Abort), std::memory_order_release);
    shared_->post_once(conn_, netstack::ControlKind::CloseRequest);
  }

  StackKind kind() const noexcept override { return StackKind::Quarn; }
  Task<IoResult<std::size_t>> read(ByteSpan) override { co_return unsupported(); }
  Task<IoResult<std::size_t>> write(ConstByteSpan) override { co_return unsupported(); }
  Task<IoResult<void>> flush() override { co_return IoResult<void>(); }
  Task<IoResult<void>> shutdown() override { co_return unsupported(); }

 private:
  static Unexpected<IoError> unsupported() {
    return io_fail(IoErrorKind::Unsupported, "the own engine carries no data yet");
  }
  std::shared_ptr<netstack::Conn> conn_;
  std::shared_ptr<netstack::EngineShared> shared_;
};

}  // namespace

std::unique_ptr<TcpStream> make_quarn_stream(std::shared_ptr<netstack::Conn> conn,
                                             std::shared_ptr<netstack::EngineShared> shared) {
  return std::make_unique<QuarnTcpStream>(std::move(conn), std::move(shared));
}

}  // namespace quarn::tun
