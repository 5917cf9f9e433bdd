/*
 * Key-value buckets are created, opened, written, deleted from and listed on a shared server, with
 * a uniquely named bucket wherever one is created. The checks keep three outcomes apart
 * throughout: a value, a successful answer that there is none, and an error. Some deletes go
 * through the C library on the bucket's store(), so reading and listing are tested against markers
 * not written by the wrapper.
 */
#include "ventrel/nats/key_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/nats_server.hpp"

namespace {

using ventrel::nats::create_bucket;
using ventrel::nats::open_bucket;
using ventrel::testing::NatsServer;
using ventrel::testing::unique_name;

TEST(KeyValue, AMissingBucketIsAbsentAndCreatingItMakesItOpenable) {
  const auto& client = NatsServer::shared().client();
  const auto name = unique_name("kv_created");
  const auto missing = ventrel::nats::lookup_bucket(client, name);
  ASSERT_TRUE(missing) << missing.error().message;
  // Looking up a missing bucket succeeds and holds nothing, whereas opening it is an error. Only
  // the lookup lets a caller tell absence from trouble.
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(open_bucket(client, name));

  ASSERT_TRUE(create_bucket(client, name));
  const auto found = ventrel::nats::lookup_bucket(client, name);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(*found);
  EXPECT_TRUE(open_bucket(client, name));
}

// Only "there is no such bucket" means absent: a lookup that fails otherwise is an error, and
// nothing is created in its place.
TEST(KeyValue, ALookupThatFailsIsAnErrorNotAnAbsentBucket) {
  const auto& client = NatsServer::shared().client();
  const auto looked_up = ventrel::nats::lookup_bucket(client, "not a bucket name");
  ASSERT_FALSE(looked_up);
  EXPECT_FALSE(open_bucket(client, "not a bucket name"));
  const auto created = ventrel::nats::open_or_create_bucket(client, "not a bucket name");
  ASSERT_FALSE(created);
  // The same text as the plain lookup's shows that the lookup's error is passed on, and not
  // replaced by one from an attempt to create the bucket.
  EXPECT_EQ(created.error().message, looked_up.error().message);

  const auto name = unique_name("kv_on_demand");
  const auto made = ventrel::nats::open_or_create_bucket(client, name);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(ventrel::nats::put_value(*made, "k", "v"));
  // The second call has to open the bucket made by the first: the value put in between is still
  // there.
  const auto again = ventrel::nats::open_or_create_bucket(client, name);
  ASSERT_TRUE(again) << again.error().message;
  // value_or turns a failed read into "no value", so an error and a missing value both fail this
  // comparison.
  EXPECT_EQ(ventrel::nats::get_value(*again, "k").value_or(std::nullopt), "v");
}

TEST(KeyValue, ValuesAreTheLatestPutAndAbsentWhenNeverPutOrDeleted) {
  const auto& client = NatsServer::shared().client();
  const auto bucket = create_bucket(client, unique_name("kv_values"));
  ASSERT_TRUE(bucket) << bucket.error().message;

  ASSERT_TRUE(ventrel::nats::put_value(*bucket, "k1", "first"));
  // The explicit length of 7 counts the NUL in the middle: three characters, the NUL, three more.
  // Without it the string would end at "sec", and the test could not show that values are handled
  // as bytes with a length.
  ASSERT_TRUE(ventrel::nats::put_value(*bucket, "k1", std::string("sec\0ond", 7)));
  const auto value = ventrel::nats::get_value(*bucket, "k1");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, std::string("sec\0ond", 7));

  const auto entry = ventrel::nats::get_entry(*bucket, "k1");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->value, std::string("sec\0ond", 7));
  EXPECT_GT((*entry)->revision, 0u);

  const auto never = ventrel::nats::get_entry(*bucket, "never-put");
  ASSERT_TRUE(never);
  // A key that was never written is a successful answer without an entry, the same answer a
  // deleted key gives below.
  EXPECT_FALSE(*never);

  // A delete leaves a marker as the key's latest entry: no live entry, no value.
  ASSERT_TRUE(ventrel::nats::put_value(*bucket, "gone", "x"));
  ASSERT_EQ(kvStore_Delete(bucket->store(), "gone"), NATS_OK);
  const auto deleted = ventrel::nats::get_entry(*bucket, "gone");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  const auto deleted_value = ventrel::nats::get_value(*bucket, "gone");
  ASSERT_TRUE(deleted_value);
  EXPECT_FALSE(*deleted_value);

  // A key the bucket does not accept is a failure, not an absent value.
  EXPECT_FALSE(ventrel::nats::get_value(*bucket, "a*"));
  EXPECT_FALSE(ventrel::nats::put_value(*bucket, "a b", "x"));
}

// Creating writes only where no live value is: a repeat finds the value and leaves it, a
// deleted key takes a new one.
TEST(KeyValue, CreatingAValueWritesOnlyWhereNoneIsLive) {
  const auto& client = NatsServer::shared().client();
  const auto bucket = create_bucket(client, unique_name("kv_create"));
  ASSERT_TRUE(bucket) << bucket.error().message;
  // create_value has three answers: true when it wrote, false when a live value was already there,
  // and an error when it could not be carried out. The checks therefore look at the result first
  // and at the flag inside it second.
  const auto created = ventrel::nats::create_value(*bucket, "k", "first");
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(*created);
  const auto repeated = ventrel::nats::create_value(*bucket, "k", "second");
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_FALSE(*repeated);
  // The false answer alone does not show that nothing was written; reading "first" back does.
  EXPECT_EQ(ventrel::nats::get_value(*bucket, "k").value_or(std::nullopt), "first");

  ASSERT_TRUE(ventrel::nats::delete_key(*bucket, "k"));
  // The delete leaves a marker as the key's latest entry, so creating must look at whether the
  // value is live and not merely at whether the key has an entry.
  const auto after_delete = ventrel::nats::create_value(*bucket, "k", "third");
  ASSERT_TRUE(after_delete) << after_delete.error().message;
  EXPECT_TRUE(*after_delete);
  EXPECT_EQ(ventrel::nats::get_value(*bucket, "k").value_or(std::nullopt), "third");

  EXPECT_FALSE(ventrel::nats::create_value(*bucket, "a b", "x"));
}

// A conditional delete removes only the revision it names: a value written since stays.
TEST(KeyValue, DeletingAtARevisionLeavesALaterValue) {
  const auto& client = NatsServer::shared().client();
  const auto bucket = create_bucket(client, unique_name("kv_delete_at"));
  ASSERT_TRUE(bucket) << bucket.error().message;
  ASSERT_TRUE(ventrel::nats::put_value(*bucket, "k", "first"));
  const auto first = ventrel::nats::get_entry(*bucket, "k");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(ventrel::nats::put_value(*bucket, "k", "second"));
  // The revision belongs to "first", but "second" has been written since. The delete must fail as
  // an error, and the newer value must still be readable.
  EXPECT_FALSE(ventrel::nats::delete_key_at(*bucket, "k", (*first)->revision));
  EXPECT_EQ(ventrel::nats::get_value(*bucket, "k").value_or(std::nullopt), "second");

  const auto second = ventrel::nats::get_entry(*bucket, "k");
  ASSERT_TRUE(second && *second);
  // With the revision read just now, nothing has been written in between and the same call goes
  // through.
  const auto removed = ventrel::nats::delete_key_at(*bucket, "k", (*second)->revision);
  ASSERT_TRUE(removed) << removed.error().message;
  const auto gone = ventrel::nats::get_entry(*bucket, "k");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The fallback list holds a key on purpose: if listing fails, the list is not empty and the
  // check fails as well.
  EXPECT_TRUE(ventrel::nats::list_keys(*bucket).value_or(std::vector<std::string>{"k"}).empty());
}

TEST(KeyValue, ListKeysGivesEveryLiveKey) {
  const auto& client = NatsServer::shared().client();
  const auto bucket = create_bucket(client, unique_name("kv_keys"));
  ASSERT_TRUE(bucket);
  const auto empty = ventrel::nats::list_keys(*bucket);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // "b" is put twice to show that a key is listed once, however many times it was written.
  for (const char* key : {"b", "a", "c.d", "b"})
    ASSERT_TRUE(ventrel::nats::put_value(*bucket, key, "v"));
  ASSERT_EQ(kvStore_Delete(bucket->store(), "c.d"), NATS_OK);
  auto keys = ventrel::nats::list_keys(*bucket);
  ASSERT_TRUE(keys);
  // The order of the keys is not part of what this test promises, so they are sorted before
  // comparing.
  std::ranges::sort(*keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b"}));
}

// A whole bucket read in one pass gives what listing the keys and then getting each would: the
// same values in the same order, with deleted and purged keys left out.
TEST(KeyValue, ListValuesMatchesTheKeysThenEachValue) {
  const auto& client = NatsServer::shared().client();
  const auto bucket = create_bucket(client, unique_name("kv_values_pass"));
  ASSERT_TRUE(bucket);
  // The two numbers are the most entries and the most bytes of values that a listing may read;
  // here they are large enough not to matter.
  const auto empty = ventrel::nats::list_values(*bucket, 10, 100);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // Rewriting a key moves it to its latest write. "b" ends as "4" and "a" as "7", so after "c.d"
  // and "f" are removed the order is b, e, a, although "a" was first written before "e".
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"b", "1"}, {"a", "2"}, {"c.d", "3"}, {"b", "4"}, {"e", ""}, {"f", "6"}, {"a", "7"}})
    ASSERT_TRUE(ventrel::nats::put_value(*bucket, key, value));
  ASSERT_EQ(kvStore_Delete(bucket->store(), "c.d"), NATS_OK);
  // A purge also drops the key's earlier values, while a delete only adds a marker. Both kinds of
  // marker must be left out of the listing.
  ASSERT_EQ(kvStore_Purge(bucket->store(), "f", nullptr), NATS_OK);

  const auto keys = ventrel::nats::list_keys(*bucket);
  ASSERT_TRUE(keys);
  std::vector<std::string> one_by_one;
  for (const auto& key : *keys) {
    const auto value = ventrel::nats::get_value(*bucket, key);
    EXPECT_TRUE(value && *value) << key;
    // The placeholder keeps one entry per key, so an unreadable value shows as a mismatch in its
    // place and does not shift the ones after it.
    one_by_one.push_back(value && *value ? **value : "(unreadable)");
  }
  const auto values = ventrel::nats::list_values(*bucket, 10, 100);
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, one_by_one);
  EXPECT_EQ(*values, (std::vector<std::string>{"4", "", "7"}));
}

TEST(KeyValue, ListValuesRefusesABucketBeyondItsLimits) {
  const auto& client = NatsServer::shared().client();
  const auto name = unique_name("kv_values_limits");
  const auto bucket = create_bucket(client, name);
  ASSERT_TRUE(bucket);
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(ventrel::nats::put_value(*bucket, key, "xy"));
  struct Case {
    const char* name;
    std::size_t max_entries;
    std::size_t max_bytes;
    std::string failure;  // empty: read
  };
  // Three keys of two bytes each make 3 entries and 6 bytes, and both limits are inclusive. A
  // limit of 2 entries fails although the bytes fit, and one of 5 bytes fails although the entries
  // fit.
  const Case cases[] = {
      {"exactly at both limits", 3, 6, ""},
      {"one entry too many", 2, 100,
       "bucket " + name + " holds more than 2 entries, the most one listing reads"},
      {"one byte too many", 10, 5,
       "bucket " + name + " holds more than 5 bytes of values, the most one listing reads"},
  };
  for (const auto& c : cases) {
    const auto values = ventrel::nats::list_values(*bucket, c.max_entries, c.max_bytes);
    // Success and failure are compared in one go, and the refusal's text must match exactly,
    // including the bucket's name and the limit that was exceeded.
    EXPECT_EQ(values ? "" : values.error().message, c.failure) << c.name;
    if (values) {
      EXPECT_EQ(values->size(), 3u) << c.name;
    }
  }
}

}  // namespace
