// The contract every transfer store meets, run against the memory store and the file
// store alike.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "kivo-core/store/file_store.hpp"
#include "kivo-core/store/memory_store.hpp"
#include "store_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::store {
namespace store_contract_test {

using namespace store::test;

struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<TransferStore>(const std::filesystem::path& root)> make;
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { store_ = GetParam().make(tmp_.path() / "state"); }

  TransferStore& store() { return *store_; }

  std::vector<StoredTransfer> load() {
    auto all = store_->load();
    EXPECT_TRUE(all) << all.error().text();
    return all ? *all : std::vector<StoredTransfer>{};
  }

  testing::TempDir tmp_;
  std::shared_ptr<TransferStore> store_;
};

TEST_P(StoreContract, AnEmptyStoreLoadsNothing) {
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(*store().hold_deletes(), std::vector<HoldId>{});
  EXPECT_EQ(*store().ended(), std::vector<EndedEntry>{});
  EXPECT_EQ(*store().peer_generation(peer_key(1)), std::nullopt);
  EXPECT_EQ(*store().manifest(tid(1), 0), nullptr);
  EXPECT_EQ(*store().hold_sealed(tid(1), 0), std::nullopt);
}

TEST_P(StoreContract, ASendGoesFromIntentToRecordToProgress) {
  const TransferId id = tid(0x10);
  ASSERT_TRUE(store().save_send_intent(id, intent(0x21)));
  EXPECT_EQ(load(), (listed(StoredTransfer::Intent{id, intent(0x21)})));

  ASSERT_TRUE(store().save_outgoing(id, outgoing(id)));
  EXPECT_EQ(load(), (listed(StoredTransfer::Outgoing{id, outgoing(id), std::nullopt})));

  ASSERT_TRUE(store().save_outgoing_state(id, outgoing_state()));
  // A new record keeps the progress saved before it.
  OutgoingRecord again = outgoing(id, 0x29);
  again.sources.pop_back();
  ASSERT_TRUE(store().save_outgoing(id, again));
  EXPECT_EQ(load(), (listed(StoredTransfer::Outgoing{id, again, outgoing_state()})));
}

TEST_P(StoreContract, AReceiveKeepsItsRecordAndProgress) {
  const TransferId id = tid(0x20);
  ASSERT_TRUE(store().save_incoming(id, incoming(id)));
  ASSERT_TRUE(store().save_incoming_state(id, incoming_state()));
  IncomingRecord deferred = incoming(id);
  deferred.deferred = std::nullopt;
  ASSERT_TRUE(store().save_incoming(id, deferred));
  EXPECT_EQ(load(), (listed(StoredTransfer::Incoming{id, deferred, incoming_state()})));
}

TEST_P(StoreContract, ProgressWithoutARecordIsRefusedAndStoresNothing) {
  const TransferId id = tid(0x30);
  auto out = store().save_outgoing_state(id, outgoing_state());
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().storage_full);
  auto in = store().save_incoming_state(id, incoming_state());
  ASSERT_FALSE(in);
  EXPECT_FALSE(in.error().storage_full);
  // Nor does an intent count as a record.
  ASSERT_TRUE(store().save_send_intent(id, intent(1)));
  EXPECT_FALSE(store().save_outgoing_state(id, outgoing_state()));
  EXPECT_EQ(load(), (listed(StoredTransfer::Intent{id, intent(1)})));
}

TEST_P(StoreContract, LoadIsInIdOrder) {
  for (std::uint8_t first : {0xff, 0x00, 0x80, 0x7f}) ASSERT_TRUE(store().save_incoming(tid(first), incoming(tid(first))));
  ASSERT_TRUE(store().save_send_intent(tid(0x81), intent(1)));
  std::vector<std::uint8_t> order;
  for (const auto& t : load()) order.push_back(t.id().bytes[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x00, 0x7f, 0x80, 0x81, 0xff}));
}

TEST_P(StoreContract, ManifestsReadByLeafRange) {
  const TransferId id = tid(0x40);
  const auto bytes = manifest_bytes(3, 7);
  ASSERT_TRUE(store().save_manifest(id, 1, bytes));
  EXPECT_EQ(*store().manifest(id, 0), nullptr);
  auto m = *store().manifest(id, 1);
  ASSERT_NE(m, nullptr);

  std::vector<std::uint8_t> out(5, 0xee);
  ASSERT_TRUE(m->read(1, 3, out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(bytes.begin() + 32, bytes.end()));
  ASSERT_TRUE(m->read(2, 2, out));
  EXPECT_TRUE(out.empty());
  auto cv = m->cv(2);
  ASSERT_TRUE(cv);
  EXPECT_TRUE(std::equal(cv->begin(), cv->end(), bytes.begin() + 64));

  EXPECT_EQ(m->read(0, 4, out).error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(m->cv(3).error().kind, IoKind::UnexpectedEof);
  EXPECT_FALSE(m->read(3, 1, out));

  // Saving again replaces it for every new reader.
  ASSERT_TRUE(store().save_manifest(id, 1, manifest_bytes(1, 9)));
  auto fresh = *store().manifest(id, 1);
  ASSERT_TRUE(fresh->read(0, 1, out));
  EXPECT_EQ(out, manifest_bytes(1, 9));
  EXPECT_FALSE(fresh->read(0, 2, out));
}

TEST_P(StoreContract, SealedHeadersAreKeptPerFile) {
  const TransferId id = tid(0x50);
  ASSERT_TRUE(store().save_outgoing(id, outgoing(id)));
  ASSERT_TRUE(store().save_hold_sealed(id, 0, std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_TRUE(store().save_hold_sealed(id, 1, std::vector<std::uint8_t>{}));
  ASSERT_TRUE(store().save_hold_sealed(id, 0, std::vector<std::uint8_t>{4}));
  EXPECT_EQ(*store().hold_sealed(id, 0), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(*store().hold_sealed(id, 1), std::vector<std::uint8_t>{});
  EXPECT_EQ(*store().hold_sealed(id, 2), std::nullopt);
}

TEST_P(StoreContract, RemoveDropsOneTransferAndNothingElse) {
  const TransferId gone = tid(0x60);
  const TransferId kept = tid(0x61);
  for (const auto& id : {gone, kept}) {
    ASSERT_TRUE(store().save_outgoing(id, outgoing(id)));
    ASSERT_TRUE(store().save_outgoing_state(id, outgoing_state()));
    ASSERT_TRUE(store().save_manifest(id, 0, manifest_bytes(2, 1)));
    ASSERT_TRUE(store().save_manifest(id, 1, manifest_bytes(2, 1)));
    ASSERT_TRUE(store().save_hold_sealed(id, 1, std::vector<std::uint8_t>{9}));
  }
  ASSERT_TRUE(store().save_send_intent(gone, intent(1)));
  ASSERT_TRUE(store().save_peer_generation(peer_key(1), 3));
  ASSERT_TRUE(store().save_hold_deletes(std::vector<HoldId>{kivo::test::filled<HoldId>(1)}));
  ASSERT_TRUE(store().note_ended(gone, true));

  ASSERT_TRUE(store().remove(gone));
  ASSERT_TRUE(store().remove(gone));
  ASSERT_TRUE(store().remove(tid(0x99)));
  EXPECT_EQ(*store().manifest(gone, 0), nullptr);
  EXPECT_EQ(*store().manifest(gone, 1), nullptr);
  EXPECT_EQ(*store().hold_sealed(gone, 1), std::nullopt);
  EXPECT_NE(*store().manifest(kept, 1), nullptr);
  EXPECT_EQ(*store().hold_sealed(kept, 1), std::vector<std::uint8_t>{9});
  EXPECT_EQ(load(), (listed(StoredTransfer::Outgoing{kept, outgoing(kept), outgoing_state()})));
  EXPECT_EQ(*store().peer_generation(peer_key(1)), 3u);
  EXPECT_EQ(store().hold_deletes()->size(), 1u);
  EXPECT_EQ(*store().ended(), (std::vector<EndedEntry>{{gone, true}}));
}

TEST_P(StoreContract, PeerGenerationsOnlyRise) {
  const DeviceKey a = peer_key(1);
  const DeviceKey b = peer_key(2);
  ASSERT_TRUE(store().save_peer_generation(a, 4));
  EXPECT_EQ(*store().peer_generation(a), 4u);
  ASSERT_TRUE(store().save_peer_generation(a, 2));
  EXPECT_EQ(*store().peer_generation(a), 4u);
  ASSERT_TRUE(store().save_peer_generation(a, 9));
  EXPECT_EQ(*store().peer_generation(a), 9u);
  EXPECT_EQ(*store().peer_generation(b), std::nullopt);

  // Concurrent saves leave the largest, whatever their order.
  std::vector<std::thread> threads;
  for (std::uint32_t g = 0; g < 16; ++g) {
    threads.emplace_back([&, g] { EXPECT_TRUE(store().save_peer_generation(b, 100 + (g * 7) % 16)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*store().peer_generation(b), 115u);
}

TEST_P(StoreContract, TheDeleteQueueIsReplacedWhole) {
  const std::vector<HoldId> q{kivo::test::filled<HoldId>(3), kivo::test::filled<HoldId>(1)};
  ASSERT_TRUE(store().save_hold_deletes(q));
  EXPECT_EQ(*store().hold_deletes(), q);
  ASSERT_TRUE(store().save_hold_deletes(std::vector<HoldId>{}));
  EXPECT_EQ(*store().hold_deletes(), std::vector<HoldId>{});
}

TEST_P(StoreContract, TheEndedLogListsEveryNoteInOrder) {
  ASSERT_TRUE(store().note_ended(tid(2), true));
  ASSERT_TRUE(store().note_ended(tid(1), false));
  ASSERT_TRUE(store().note_ended(tid(2), false));
  EXPECT_EQ(*store().ended(), (std::vector<EndedEntry>{{tid(2), true}, {tid(1), false}, {tid(2), false}}));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(StoreKind{"Memory", [](const std::filesystem::path&) -> std::shared_ptr<TransferStore> {
                                  return std::make_shared<MemoryStore>();
                                }},
                      StoreKind{"File",
                                [](const std::filesystem::path& root) -> std::shared_ptr<TransferStore> {
                                  if (auto r = create_state_layout(root); !r) ADD_FAILURE() << r.error().text();
                                  return std::make_shared<FileStore>(root);
                                }}),
    [](const ::testing::TestParamInfo<StoreKind>& p) { return std::string(p.param.name); });

// ---- where the memory store differs ----

TEST(MemoryStore, StateSavesAskForARecordOfTheirOwnDirection) {
  MemoryStore store;
  const TransferId id = tid(1);
  ASSERT_TRUE(store.save_incoming(id, incoming(id)));
  auto r = store.save_outgoing_state(id, outgoing_state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::other("state for an unknown outgoing transfer"));
  ASSERT_TRUE(store.save_outgoing(tid(2), outgoing(tid(2))));
  EXPECT_EQ(store.save_incoming_state(tid(2), incoming_state()).error().message,
            "state for an unknown incoming transfer");
  EXPECT_EQ(*store.load(), (listed(StoredTransfer::Incoming{id, incoming(id), std::nullopt},
                                   StoredTransfer::Outgoing{tid(2), outgoing(tid(2)), std::nullopt})));
}

TEST(MemoryStore, AReaderKeepsTheBytesItWasHandedOut) {
  MemoryStore store;
  const TransferId id = tid(1);
  ASSERT_TRUE(store.save_manifest(id, 0, manifest_bytes(2, 1)));
  auto old = *store.manifest(id, 0);
  ASSERT_TRUE(store.save_manifest(id, 0, manifest_bytes(2, 50)));
  ASSERT_TRUE(store.remove(id));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(old->read(0, 2, out));
  EXPECT_EQ(out, manifest_bytes(2, 1));
}

TEST(MemoryStore, SealedHeadersNeedNoRecordAndAnIntentBesideARecordIsListedAfterIt) {
  MemoryStore store;
  const TransferId id = tid(1);
  ASSERT_TRUE(store.save_hold_sealed(id, 0, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(store.save_outgoing(id, outgoing(id)));
  ASSERT_TRUE(store.save_send_intent(id, intent(2)));
  ASSERT_TRUE(store.save_manifest(tid(9), 0, manifest_bytes(1, 1)));
  EXPECT_EQ(*store.load(), (listed(StoredTransfer::Outgoing{id, outgoing(id), std::nullopt},
                                   StoredTransfer::Intent{id, intent(2)})));
  EXPECT_EQ(store.transfer_ids(), (std::vector<TransferId>{id, tid(9)}));
}

}  // namespace store_contract_test
}  // namespace kivo::store
