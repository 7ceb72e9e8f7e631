// The baseline for bench/desktop_memory.sh: the smallest Qt WebEngine program that holds one loaded page in
// a hidden view, as the desktop program holds its popover; with --show, on screen, as the popover after a
// click on the tray icon.

#include <unistd.h>

#include <QApplication>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char **argv) {
  if (::geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(350, 320);
  QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
    std::fprintf(stderr, "[bare] page loaded %s\n", ok ? "ok" : "with an error");
  });
  view.setHtml(QStringLiteral("<!doctype html><html><body><p>bare page</p></body></html>"));
  if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--show")) view.show();
  return app.exec();
}
