// Drives the real files tab on generated trees and prints timings; not a test.
//   ui_bench search WORKDIR   search 100,000 files in 1,000 folders, against find
//   ui_bench batch WORKDIR    10,000 files of 4 KiB through the tab, against the engine's
//                             bare batch, and how soon a stop ends the tab's batch
//   ui_bench scale WORKDIR    time per file of a 1,000- and a 100,000-entry batch
// Runs on whatever platform Qt is given (xcb under Xvfb, or offscreen).
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ui/file_list_panel.h"
#include "ui/startup.h"
#include "velmora/batch.h"

namespace fs = std::filesystem;
using velmora::ui::FileListPanel;

namespace {

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// 4 KiB of windows-1251 text in lines.
std::string sample_4k() {
  const std::string line =
      "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xD2\xE5\xEA\xF1\xF2 "
      "\xE2 \xEA\xEE\xE4\xE8\xF0\xEE\xE2\xEA\xE5 windows-1251.\r\n";
  std::string s;
  while (s.size() + line.size() <= 4096) s += line;
  s.resize(4096, ' ');
  return s;
}

// `count` files of 4 KiB in folders of 100; answers their paths.
std::vector<std::string> make_batch(const std::string& root, int count) {
  fs::remove_all(root);
  const std::string body = sample_4k();
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string folder = root + "/" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    paths.push_back(folder + "/f" + std::to_string(i) + ".txt");
    write_bytes(paths.back(), body);
  }
  ::sync();
  return paths;
}

// The engine's batch with the tab's default choices, no window: what the tab's
// batch costs without the tab.
void engine_batch(const velmora::Velmora& engine, const std::vector<std::string>& paths) {
  velmora::BatchChoices choices;
  choices.enc_from = "windows-1251";
  choices.enc_to = "UTF-8";
  choices.save_origin = true;
  choices.origin_ext = "~";
  long failed = 0;
  velmora::Batch batch(
      engine, choices, [](const std::string&) { return true; },
      [&](const std::string&, const velmora::Result& r) { failed += !r.success; });
  for (const auto& p : paths) batch.add(p);
  batch.finish();
  if (failed) std::printf("  (%ld files failed in the engine's batch)\n", failed);
}

struct Bench {
  explicit Bench(const std::string& work) : dir(work) {
    fs::create_directories(dir);
    write_bytes(dir + "/velmora-build-folder", "");  // settings and log stay in WORKDIR
    fs::remove(dir + "/velmora.ini");
    startup = std::make_unique<velmora::ui::Startup>(dir + "/velmora");
    gui = &startup->build_window();
    gui->show();
    if (!QTest::qWaitForWindowExposed(gui)) std::fprintf(stderr, "the window was not shown\n");
    panel = gui->fc_panel;
  }
  std::string dir;
  std::unique_ptr<velmora::ui::Startup> startup;
  velmora::ui::Gui* gui;
  FileListPanel* panel;

  // Seconds for one batch of these paths through the tab; `stopped`: a stop will
  // leave entries listed.
  double tab_batch(const std::vector<std::string>& paths, bool stopped = false) {
    panel->clear_files();
    for (const auto& p : paths) panel->model->append(p);
    panel->model->sync();
    QCoreApplication::processEvents();
    double t = now_s();
    QTest::mouseClick(gui->findChild<QPushButton*>("fc_button_recode"), Qt::LeftButton);
    t = now_s() - t;
    if (!stopped && !panel->paths().empty())
      std::printf("  (%zu files failed)\n", panel->paths().size());
    return t;
  }
};

void search(Bench& b) {
  const std::string tree = b.dir + "/tree";
  if (!fs::exists(tree + "/999/f99.dat")) {
    std::printf("making 100,000 files in 1,000 folders...\n");
    for (int d = 0; d < 1000; ++d) {
      std::string folder = tree + "/" + std::to_string(d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f)
        write_bytes(folder + "/f" + std::to_string(f) + (f % 2 ? ".dat" : ".txt"), "");
    }
  }
  double find_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t = now_s();
    std::system(("find '" + tree + "' -name '*.txt' > /dev/null").c_str());
    find_best = std::min(find_best, now_s() - t);
  }
  b.panel->mask->setText("*.txt");
  b.panel->path->setText(QString::fromStdString(tree));
  // The longest time between two status messages is the longest a click waits.
  double last = 0, worst_gap = 0;
  QObject::connect(b.gui, &velmora::ui::Gui::status_shown, [&](const QString&) {
    double t = now_s();
    if (last > 0) worst_gap = std::max(worst_gap, t - last);
    last = t;
  });
  double tab_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    b.panel->clear_files();
    last = 0;
    double t = now_s();
    QTest::mouseClick(b.panel->button_search, Qt::LeftButton);
    tab_best = std::min(tab_best, now_s() - t);
  }
  std::printf("search 100,000 files, mask matching 50,000: find %.3fs, tab %.3fs, tab/find %.2fx\n",
              find_best, tab_best, tab_best / find_best);
  std::printf("  found %zu; longest wait between two served event rounds %.1f ms\n",
              b.panel->paths().size(), worst_gap * 1000);
  // A click on "Остановить" at several moments: how long until the search has ended.
  double worst_stop = 0;
  for (double at : {0.05, 0.3, 0.6, 0.9}) {
    b.panel->clear_files();
    double clicked = 0;
    QTimer::singleShot(static_cast<int>(at * tab_best * 1000), [&] {
      clicked = now_s();
      QTest::mouseClick(b.panel->button_stop, Qt::LeftButton);
    });
    QTest::mouseClick(b.panel->button_search, Qt::LeftButton);
    if (clicked > 0) worst_stop = std::max(worst_stop, now_s() - clicked);
  }
  std::printf("  a click on Остановить ends the search within %.1f ms (worst of 4)\n",
              worst_stop * 1000);
}

void batch(Bench& b) {
  const std::string root = b.dir + "/batch";
  double loop_best = 1e9, tab_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> paths = make_batch(root, 10000);
    double t = now_s();
    engine_batch(b.gui->velmora, paths);
    loop_best = std::min(loop_best, now_s() - t);
    paths = make_batch(root, 10000);
    tab_best = std::min(tab_best, b.tab_batch(paths));
  }
  std::printf(
      "batch 10,000 x 4 KiB windows-1251 -> UTF-8 with backups: engine's batch %.3fs, tab %.3fs, "
      "tab/engine %.2fx\n",
      loop_best, tab_best, tab_best / loop_best);
  // A click on "Остановить" at several moments: how long until the batch has
  // ended (the group that waits finished, the tab at rest).
  double worst_stop = 0;
  for (double at : {0.1, 0.4, 0.7, 0.9}) {
    std::vector<std::string> paths = make_batch(root, 10000);
    double clicked = 0;
    QTimer::singleShot(static_cast<int>(at * tab_best * 1000), [&] {
      clicked = now_s();
      QTest::mouseClick(b.panel->button_stop, Qt::LeftButton);
    });
    b.tab_batch(paths, true);
    if (clicked > 0) worst_stop = std::max(worst_stop, now_s() - clicked);
  }
  std::printf("  a click on Остановить ends the batch within %.1f ms (worst of 4)\n",
              worst_stop * 1000);
  fs::remove_all(root);
}

void scale(Bench& b) {
  const std::string root = b.dir + "/scale";
  double tab[2], loop[2];
  int sizes[2] = {1000, 100000};
  for (int k = 0; k < 2; ++k) {
    tab[k] = loop[k] = 1e9;
    for (int i = 0; i < (k == 0 ? 3 : 2); ++i) {
      std::vector<std::string> paths = make_batch(root, sizes[k]);
      double t = now_s();
      engine_batch(b.gui->velmora, paths);
      loop[k] = std::min(loop[k], (now_s() - t) / sizes[k]);
      paths = make_batch(root, sizes[k]);
      tab[k] = std::min(tab[k], b.tab_batch(paths) / sizes[k]);
    }
    std::printf(
        "batch of %d entries: tab %.1f us per file, engine's batch %.1f us, the tab's own %.1f "
        "us\n",
        sizes[k], tab[k] * 1e6, loop[k] * 1e6, (tab[k] - loop[k]) * 1e6);
  }
  std::printf(
      "per-file cost, 100,000 / 1,000 entries: tab %.2fx, engine's batch %.2fx, the tab's own "
      "%.2fx\n",
      tab[1] / tab[0], loop[1] / loop[0], (tab[1] - loop[1]) / (tab[0] - loop[0]));
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui_bench search|batch|scale WORKDIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  Bench b(argv[2]);
  std::string mode = argv[1];
  std::printf("[%s]\n", qPrintable(QGuiApplication::platformName()));
  if (mode == "search") search(b);
  if (mode == "batch") batch(b);
  if (mode == "scale") scale(b);
  return 0;
}
