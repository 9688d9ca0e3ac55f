#pragma once
// A painted item that counts its paints, for tests that check when an item repaints:
//
//   auto* ring = new kivo::uitest::CountingPaints<KivoRing>(window.contentItem());
//   ... ring->paints ...

class QPainter;

namespace kivo::uitest {

template <class Item>
class CountingPaints : public Item {
 public:
  using Item::Item;
  void paint(QPainter* painter) override {
    ++paints;
    Item::paint(painter);
  }
  int paints = 0;
};

}  // namespace kivo::uitest
