#include "ventrel/nats/stream.hpp"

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
  jsErrCode code = static_cast<jsErrCode>(0);
  const auto status =
      js_AddStream(nullptr, client.handles().jetstream.get(), &config, nullptr, &code);
  // Another process may have created it since the look-up, possibly with other settings;
  // either way it exists now and is not ours to change.
  if (status != NATS_OK && code != JSStreamNameExistErr) return fail(describe(status, code));
  return {};
}

}  // namespace ventrel::nats
