/*
 * Looks up streams, creates missing ones and turns on direct reads where they are off. stream_info
 * is the shared first step and separates a found stream, no stream and a failed call. What is
 * learned about a stream's direct reads and copies goes through set_reads into the client's
 * handles, under their lock, for later reads to consult. ensure_stream looks before it creates and
 * looks again when another process was quicker; settings_mismatch only compares values already
 * fetched.
 */
#include "ventrel/nats/stream.hpp"

#include <algorithm>

#include "ventrel/nats/native.hpp"
#include "ventrel/support/log.hpp"

namespace ventrel::nats {

namespace {

using StreamInfoHandle = Owned<jsStreamInfo, jsStreamInfo_Destroy>;

// The server's view of the stream; a null handle when there is no stream of that name.
[[nodiscard]] Result<StreamInfoHandle> stream_info(const Client& client, const std::string& name) {
  jsStreamInfo* raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status =
      js_GetStreamInfo(&raw_info, client.handles().jetstream.get(), name.c_str(), nullptr, &code);
  StreamInfoHandle info(raw_info);
  // Must come before the general check: a missing stream is an answer, passed on as a null handle,
  // and not a failure.
  if (status == NATS_NOT_FOUND) return StreamInfoHandle{};
  if (status != NATS_OK) return failure(status, code);
  return info;
}

// Turns on direct reads of an existing stream, every other setting as the server holds it.
[[nodiscard]] Status allow_direct_reads(const Client& client, jsStreamConfig& config) {
  // The update sends the whole configuration, so config has to be the one read from the server; a
  // freshly initialised one would ask for defaults in the other fields.
  config.AllowDirect = true;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status =
      js_UpdateStream(nullptr, client.handles().jetstream.get(), &config, nullptr, &code);
  if (status != NATS_OK) return failure(status, code);
  // Recorded only after the server has accepted the change; noted earlier, a refused update would
  // leave readers sending direct reads that nobody answers.
  client.handles().set_reads(config.Name != nullptr ? config.Name : "", true, config.Replicas);
  log::emit(log::Level::Warn, "ventrel::nats", "turned on direct reads of an existing stream",
            {{"stream", config.Name != nullptr ? config.Name : ""}});
  return {};
}

}  // namespace

Result<std::optional<StreamInfo>> lookup_stream(const Client& client, std::string_view name) {
  const std::string name_text(name);
  auto info = stream_info(client, name_text);
  if (!info) return std::unexpected(std::move(info.error()));
  // The outer result holds a failed call, the inner handle a missing stream, so both need their
  // own test.
  if (!*info) return std::nullopt;

  StreamInfo result{
      name_text, {}, (*info)->State.Msgs, static_cast<std::uint64_t>((*info)->State.Consumers)};
  // Without a configuration the defaults of StreamInfo stand, and the stream is recorded below as
  // having no direct reads and a single copy.
  if (const auto* config = (*info)->Config; config != nullptr) {
    if (config->Name != nullptr) result.name = config->Name;
    for (int i = 0; i < config->SubjectsLen; ++i) result.subjects.emplace_back(config->Subjects[i]);
    result.allow_direct = config->AllowDirect;
    result.replicas = config->Replicas;
    result.file_storage = config->Storage == js_FileStorage;
  }
  client.handles().set_reads(name_text, result.allow_direct, result.replicas);
  return result;
}

Status ensure_stream(const Client& client, std::string_view name, std::string_view subjects) {
  const std::string name_text(name);
  std::string refused;
  // Another pass happens only when the name turned out to be taken. The bound stops the loop if
  // the stream keeps appearing and vanishing between look-up and creation.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto existing = stream_info(client, name_text);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) {
      auto* config = (*existing)->Config;
      // With no configuration to judge or send back, the stream is left alone and nothing is
      // recorded about its reads.
      if (config == nullptr) return {};
      if (config->AllowDirect) {
        client.handles().set_reads(name_text, true, config->Replicas);
        return {};
      }
      return allow_direct_reads(client, *config);
    }

    // The configuration stores bare pointers to name_text, subject_text and subject_list, so all
    // three must stay alive until js_AddStream returns.
    const std::string subject_text(subjects);
    const char* subject_list[] = {subject_text.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name_text.c_str();
    config.Subjects = subject_list;
    config.SubjectsLen = 1;
    config.AllowDirect = true;
    config.Storage = js_FileStorage;
    config.Replicas = client.handles().replicas;
    jsErrCode code = static_cast<jsErrCode>(0);
    const auto status =
        js_AddStream(nullptr, client.handles().jetstream.get(), &config, nullptr, &code);
    if (status == NATS_OK) {
      client.handles().set_reads(name_text, true, config.Replicas);
      return {};
    }
    // Another process created it since the look-up, possibly with other settings: look
    // again and treat it as any existing stream.
    refused = describe(status, code);
    if (code != JSStreamNameExistErr) break;
  }
  // Carries the server's last refusal, whether the loop broke off or used up its attempts.
  return fail(refused);
}

// Both differences can appear together: a memory stream reporting 0 replicas, on a connection that
// wants 3, gives "replicas 1, wanted 3; memory storage, wanted file".
std::string settings_mismatch(const Client& client, const StreamInfo& info) {
  std::string text;
  // The server reports 0 for a stream that was created without asking for any: one copy.
  const auto have = std::max<std::int64_t>(info.replicas, 1);
  if (have != client.handles().replicas)
    text = "replicas " + std::to_string(have) + ", wanted " +
           std::to_string(client.handles().replicas);
  if (!info.file_storage) {
    if (!text.empty()) text += "; ";
    text += "memory storage, wanted file";
  }
  return text;
}

}  // namespace ventrel::nats
