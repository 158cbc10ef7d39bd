/*
 * Implements the stub as a mutex-guarded shared pointer to an `Impl`, so copying a stub copies
 * only the pointer. The accessors take their own reference through impl(), which locks briefly,
 * and then read the const members without a lock. Assignment and destruction move the old pointer
 * out under the mutex and release it afterwards, because the last release closes the channel.
 */
#include "rpc/wire/stub_base.h"

#include <utility>

#include "rpc/wire/endpoint_ids.h"

namespace zyn::rpc {

// The state that every copy of one stub shares. Its contents are fixed at
// construction; only the channel's own (queued, thread-safe) operations are
// used on it afterwards.
class StubBase::Impl {
 public:
  Impl(std::string service_name, std::string method_prefix, const ClientContext& context,
       std::shared_ptr<CallChannel> channel)
      : service_name_(std::move(service_name)),
        method_prefix_(std::move(method_prefix)),
        context_(context),
        channel_(std::move(channel)) {}

  // The last copy of the stub is gone: the stream goes with it.
  ~Impl() {
    // Runs on whichever thread drops the last reference, which may be a holder of shared_context()
    // rather than a stub.
    if (channel_) channel_->Close(CloseReason::CLOSED_BY_USER);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void SetOnStreamDown(StreamDownCallback callback) {
    if (!channel_) return;
    // Wrapping an empty callback in the lambda below would give a non-empty one that throws
    // std::bad_function_call when invoked.
    if (!callback) {
      channel_->SetOnClose(CallChannel::CloseCallback());
      return;
    }
    // The lambda owns the callback but not this Impl, so the channel does not keep the stub's
    // state alive.
    channel_->SetOnClose(
        [callback = std::move(callback)](const RpcStreamInfo&, CloseReason reason) { callback(reason); });
  }

  const std::string service_name_;
  const std::string method_prefix_;
  const ClientContext context_;
  const std::shared_ptr<CallChannel> channel_;
};

StubBase::StubBase(std::string service_name, std::string method_prefix, const ClientContext& context,
                   std::shared_ptr<CallChannel> channel)
    : impl_(std::make_shared<Impl>(std::move(service_name), std::move(method_prefix), context, std::move(channel))) {}

StubBase::StubBase(const StubBase& other) : impl_(other.impl()) {}

StubBase& StubBase::operator=(const StubBase& other) {
  // Fetched before this stub's mutex is taken, so a = b and b = a on two threads cannot deadlock.
  // On self-assignment this reference keeps the state alive, and the channel stays open.
  std::shared_ptr<Impl> incoming = other.impl();
  std::shared_ptr<Impl> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(impl_);
    impl_ = std::move(incoming);
  }
  // Released outside the mutex: it may close the former channel.
  previous.reset();
  return *this;
}

StubBase::~StubBase() {
  // Declared outside the block so that it is destroyed after the unlock.
  std::shared_ptr<Impl> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(impl_);
  }
}

std::shared_ptr<StubBase::Impl> StubBase::impl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_;
}

std::shared_ptr<CallChannel> StubBase::channel() const {
  std::shared_ptr<Impl> impl = this->impl();
  return impl ? impl->channel_ : nullptr;
}

ClientContext StubBase::context() const {
  std::shared_ptr<Impl> impl = this->impl();
  return impl ? impl->context_ : ClientContext();
}

std::shared_ptr<const ClientContext> StubBase::shared_context() const {
  std::shared_ptr<Impl> impl = this->impl();
  if (!impl) {
    static const ClientContext empty;
    // An aliasing pointer with no owner: it is non-null, but its use count is 0 and nothing is
    // ever freed.
    return std::shared_ptr<const ClientContext>(std::shared_ptr<const ClientContext>(), &empty);
  }
  // Points at the member while sharing ownership of the whole Impl.
  return std::shared_ptr<const ClientContext>(impl, &impl->context_);
}

std::string StubBase::service_name() const {
  std::shared_ptr<Impl> impl = this->impl();
  return impl ? impl->service_name_ : std::string();
}

std::string StubBase::method_prefix() const {
  std::shared_ptr<Impl> impl = this->impl();
  return impl ? impl->method_prefix_ : std::string();
}

boost::uuids::uuid StubBase::stream_id() const {
  std::shared_ptr<Impl> impl = this->impl();
  if (!impl || !impl->channel_) return boost::uuids::uuid{};
  return impl->channel_->stream_id();
}

void StubBase::SetOnStreamDown(StreamDownCallback callback) {
  std::shared_ptr<Impl> impl = this->impl();
  // Without a state or a channel the callback is dropped and never called.
  if (impl) impl->SetOnStreamDown(std::move(callback));
}

zyn::net::Endpoint StubEndpoint(const zyn::net::Endpoint& endpoint) { return make_stub_endpoint(endpoint); }

}  // namespace zyn::rpc
