#pragma once
// Two real UI cores in one process, anna and bruno (registered, with data folders and
// software keys of their own), and a screen rig over each one's engine. meet() makes them
// friends through the in-process account server and relay and starts both rigs; a step
// that fails fails the test.
//
//   TwoScreens two;
//   two.meet();
//   if (QTest::currentTestFailed()) return;
//   auto& [cores, anna, bruno, annaRig, brunoRig] = two;

#include <QString>
#include <QTest>

#include "testing/qt/core_rig/ui_core_rig.hpp"
#include "testing/ui_rig/ui_rig.hpp"

namespace kivo::uitest {

struct TwoScreens {
  CoreRig cores;
  CoreRig::Device& anna = cores.device(QStringLiteral("anna"));
  CoreRig::Device& bruno = cores.device(QStringLiteral("bruno"));
  ScreenRig annaRig{anna.engine};
  ScreenRig brunoRig{bruno.engine};

  void meet() {
    QVERIFY(cores.befriend(anna, bruno));
    QVERIFY(annaRig.start(60000));
    QVERIFY(brunoRig.start(60000));
  }
};

}  // namespace kivo::uitest
