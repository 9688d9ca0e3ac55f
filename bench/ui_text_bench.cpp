// The middle ellipsis of file names: 10,000 long names (40 to 120 characters, some with
// emoji sequences and combining marks) shortened in the bundled Inter at 13 px to widths of 120 to 360
// pixels with middleEllipsis, beside Qt's own middle elide (QFontMetricsF::elidedText with
// Qt::ElideMiddle) at the same widths, measured in the same run.
//
//   kivo_bench_ui_text [names [rounds]]
//
// Each round runs both once, in turn; best and median ns per name are printed, and the
// ratio of the medians (the aim: within 3).

#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/l10n/middle_ellipsis.hpp"
#include "app/theme/fonts.hpp"

using namespace kivo::ui;
using Clock = std::chrono::steady_clock;

namespace {

QString nameOf(QRandomGenerator& rng) {
  static const QStringList words = {
      QStringLiteral("IMG"),      QStringLiteral("holiday"), QStringLiteral("2024-06-12"), QStringLiteral("final"),
      QStringLiteral("report"),   QStringLiteral("Quarter"), QStringLiteral("review"),     QStringLiteral("scan"),
      QStringLiteral("caf\u00e9"), QStringLiteral("na\u0308ive"), QString::fromUtf16(u"\U0001F469\u200D\U0001F467"),
      QString::fromUtf16(u"\U0001F44D\U0001F3FD"), QStringLiteral("v7"), QStringLiteral("(copy)"),
  };
  static const QStringList extensions = {QStringLiteral(".jpg"), QStringLiteral(".pdf"), QStringLiteral(".mov"),
                                         QStringLiteral(".tar.gz"), QStringLiteral(".docx")};
  const int length = 40 + int(rng.bounded(81));
  QString name;
  while (name.size() < length) {
    if (!name.isEmpty()) name += rng.bounded(2) ? QLatin1Char('_') : QLatin1Char(' ');
    name += words[int(rng.bounded(qsizetype(words.size())))];
  }
  return name + extensions[int(rng.bounded(qsizetype(extensions.size())))];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-40s best %8.0f ns/name  median %8.0f ns/name\n", what, t.front(), t[t.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  registerKivoFonts();
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  QFont font(QStringLiteral("Inter"));
  font.setPixelSize(13);
  std::printf("font %s, %d names, %d rounds\n", qPrintable(QFontInfo(font).family()), count, rounds);

  QRandomGenerator rng(42);
  std::vector<QString> names;
  std::vector<qreal> widths;
  for (int i = 0; i < count; ++i) {
    names.push_back(nameOf(rng));
    widths.push_back(120 + 20 * qreal(i % 13));
  }

  std::vector<double> ours_ns;
  std::vector<double> qt_ns;
  qsizetype checksum = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) checksum += middleEllipsis(names[size_t(i)], font, 1, widths[size_t(i)]).size();
    auto t1 = Clock::now();
    ours_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / count);

    // Qt's metrics made once per name, as a view measuring a name would.
    t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
      const QFontMetricsF metrics(font);
      checksum += metrics.elidedText(names[size_t(i)], Qt::ElideMiddle, widths[size_t(i)]).size();
    }
    t1 = Clock::now();
    qt_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / count);
  }
  report("middleEllipsis", ours_ns);
  report("QFontMetricsF::elidedText ElideMiddle", qt_ns);
  std::printf("middleEllipsis / elidedText (median): %.2f\n", median(ours_ns) / median(qt_ns));
  std::printf("(checksum %lld)\n", static_cast<long long>(checksum));
  return 0;
}
