#include "ventrel/nats/stream.hpp"

#include <algorithm>

#include "ventrel/nats/native.hpp"

namespace ventrel::nats {

Result<std::optional<StreamInfo>> lookup_stream(const Client& client, std::string_view name) {
  const std::string name_text(name);
  jsStreamInfo* raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status = js_GetStreamInfo(&raw_info, client.handles().jetstream.get(),
                                       name_text.c_str(), nullptr, &code);
  const Owned<jsStreamInfo, jsStreamInfo_Destroy> info(raw_info);
  if (status == NATS_NOT_FOUND) return std::nullopt;
  if (status != NATS_OK) return fail(describe(status, code));

  StreamInfo result{
      name_text, {}, info->State.Msgs, static_cast<std::uint64_t>(info->State.Consumers)};
  if (const auto* config = info->Config; config != nullptr) {
    if (config->Name != nullptr) result.name = config->Name;
    for (int i = 0; i < config->SubjectsLen; ++i) result.subjects.emplace_back(config->Subjects[i]);
    result.replicas = config->Replicas;
    result.file_storage = config->Storage == js_FileStorage;
  }
  return result;
}

Status ensure_stream(const Client& client, std::string_view name, std::string_view subjects) {
  const auto existing = lookup_stream(client, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return {};

  const std::string name_text(name);
  const std::string subject_text(subjects);
  const char* subject_list[] = {subject_text.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name_text.c_str();
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = client.handles().replicas;
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status =
      js_AddStream(nullptr, client.handles().jetstream.get(), &config, nullptr, &code);
  // Another process may have created it since the look-up, possibly with other settings;
  // either way it exists now and is not ours to change.
  if (status != NATS_OK && code != JSStreamNameExistErr) return fail(describe(status, code));
  return {};
}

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
