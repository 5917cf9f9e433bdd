#pragma once

// The JSON of content records, as the browser receives them: every key always
// present, in declaration order, absent values as null.

#include <string>

#include "ventrel/content/question.hpp"
#include "ventrel/content/resource.hpp"
#include "ventrel/content/site.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::content {

void write(json::Writer& w, const Question& q);
void write(json::Writer& w, const Alternative& a);
void write(json::Writer& w, const Feature& f);
void write(json::Writer& w, const EventConfig& e);
void write(json::Writer& w, const Responsible& r);
void write(json::Writer& w, const SelfTransition& s);
void write(json::Writer& w, const Transition& t);
void write(json::Writer& w, const Requirement& r);
void write(json::Writer& w, const Bind& b);
void write(json::Writer& w, const ResourceSpec& s);
void write(json::Writer& w, const ResourceSource& s);
void write(json::Writer& w, const SiteConfig& s);
void write(json::Writer& w, const HeroConfig& h);

template <class T>
[[nodiscard]] std::string to_json(const T& record) {
  json::Writer w;
  write(w, record);
  return w.take();
}

}  // namespace ventrel::content
