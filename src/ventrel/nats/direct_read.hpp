#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ventrel/nats/client.hpp"
#include "ventrel/nats/owned.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::nats {

// One message read from a stream by its sequence.
class StoredMessage {
 public:
  StoredMessage(natsMsg* message, std::uint64_t sequence)
      : message_(message), sequence_(sequence) {}

  [[nodiscard]] std::string_view data() const;
  [[nodiscard]] std::uint64_t sequence() const { return sequence_; }
  // The value of the header `name`, as stored with the message; nothing without one.
  [[nodiscard]] std::optional<std::string_view> header(const char* name) const;

 private:
  Owned<natsMsg, natsMsg_Destroy> message_;
  std::uint64_t sequence_ = 0;
};

// The messages stored on `subject` after `after_sequence`, in stream order, read without a
// consumer: one request per message and one that finds nothing more, so it suits a few
// messages. Nothing when the stream does not allow direct reads (asked of the server once
// per connection and stream).
[[nodiscard]] Result<std::optional<std::vector<StoredMessage>>> read_after(
    const Client& client, std::string_view stream, std::string_view subject,
    std::uint64_t after_sequence);

// The message stored under `sequence` in `stream` if it is on `subject`, read without a
// consumer; nothing when there is no such message there, or when the stream does not allow
// direct reads.
[[nodiscard]] Result<std::optional<StoredMessage>> read_at(const Client& client,
                                                           std::string_view stream,
                                                           std::string_view subject,
                                                           std::uint64_t sequence);

// Whether `stream` allows direct reads (asked of the server once per connection and stream;
// false for a stream that does not exist).
[[nodiscard]] Result<bool> direct_reads(const Client& client, std::string_view stream);

// Whether `stream` keeps more than one copy, so that a direct read may be answered by a
// replica still catching up (asked of the server once per connection and stream).
[[nodiscard]] Result<bool> replicated(const Client& client, std::string_view stream);

// The sequence of the newest message on `subject`, 0 when it has none. Answered by the
// stream's leader, unlike a direct read, which any replica may answer, one still catching up
// included: this tells whether a read came back whole.
[[nodiscard]] Result<std::uint64_t> last_sequence_on(const Client& client, std::string_view stream,
                                                     std::string_view subject);

}  // namespace ventrel::nats
