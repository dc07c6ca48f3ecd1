#include "shell/run.h"

#include "app/app.h"
#include "app/hooks.h"
#include "app/paths.h"
#include "app/product.h"
#include "app/startup.h"
#include "app/state.h"
#include "assets/assets.h"
#include "autostart/autostart.h"
#include "bridge/dispatch.h"
#include "clipx/clipx.h"
#include "commands/secrets.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/settings_store.h"
#include "commands/shell.h"
#include "commands/updates.h"
#include "commands/viewer.h"
#include "core.h"
#include "host/host.h"
#include "host_start/host_start.h"
#include "http_client/http_client.h"
#include "identity/identity.h"
#include "log/log.h"
#include "log/logfile.h"
#include "os/os.h"
#include "platform/x11/platform_x11.h"
#include "runtime/task.h"
#include "signal/signal.h"
#include "shell/context.h"
#include "shell/gui_thread.h"
#include "shell/notifications.h"
#include "shell/ports.h"
#include "shell/qt_windows.h"
#include "shell/page_bytes.h"
#include "shell/quit_signals.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QDir>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <boost/asio/executor_work_guard.hpp>
#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace vxr::shell {

namespace {

using namespace std::chrono_literals;

std::terminate_handler g_previous_terminate = nullptr;
QtMessageHandler g_previous_qt_handler = nullptr;

void panic_terminate() {
  std::string report = "terminate";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      report = ex.what();
    } catch (...) {
      report = "unknown exception";
    }
  }
  core::log::error("app", "PANIKA: {}", report);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void panic_qt(QtMsgType type, const QMessageLogContext& where, const QString& msg) {
  if (type == QtFatalMsg) {
    core::log::error("app", "PANIKA: {}:{}: {}", where.file ? where.file : "?", where.line,
                     msg.toStdString());
  }
  if (g_previous_qt_handler) g_previous_qt_handler(type, where, msg);
}

void install_panic_hook() {
  g_previous_terminate = std::set_terminate(panic_terminate);
  g_previous_qt_handler = qInstallMessageHandler(panic_qt);
}

// What the application is built from, assembled from constants.
struct AppContext {
  app::WindowSpec main_window;
  std::vector<std::string> script_digests;
  app::HttpScope scope;
};

AppContext build_context(bool test) {
  AppContext c;
  c.main_window = app::main_window_spec();
  for (const auto& d : app::embedded_assets().digests) c.script_digests.emplace_back(d);
  std::optional<std::string> demo;
  if (test) {
    if (const char* v = std::getenv("VXR_DEMO_API_BASE")) demo = v;
  }
  c.scope = app::http_scope(demo);
  return c;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_big_stack(bool test) {
  struct Job {
    bool test;
    AppContext out;
  } job{test, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->out = build_context(j->test);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
      std::_Exit(101);
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return std::move(job.out);
}

// The policy of each page as it is served: with the signalling server of
// the settings at that moment (none before the settings are loaded).
std::function<std::string()> page_policy(const app::AppHandle& app, std::vector<std::string> digests) {
  return [weak = std::weak_ptr<app::App>(app), digests = std::move(digests)] {
    const auto a = weak.lock();
    const std::string url =
        a ? a->state->config.with([](const app::config::Config& c) { return c.signal_url; }) : "";
    return app::content_security_policy(digests, a && a->test_instance, url);
  };
}

bool has_background_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--background") return true;
  }
  return false;
}

// The log file, the core, and the application's state from the settings:
// before the application is assembled, which takes the state as a port.
std::shared_ptr<app::AppState> load_state(const std::filesystem::path& data_dir) {
  (void)core::logfile::init_file_log(app::log_dir(data_dir));
  core::init_core(std::string(app::kAppVersion), data_dir);
  // Leftovers of killed writes: init_core sweeps the data directory, and
  // config::load the settings folder (identity, remembered hosts) before it
  // reads either.
  auto trust = std::make_shared<app::trust::Trust>(app::identity::path(data_dir), data_dir);
  return std::make_shared<app::AppState>(data_dir, std::move(trust), app::config::load(data_dir));
}

void setup_app(const app::AppHandle& app, QtWindows* windows, const std::filesystem::path& data_dir,
               bool background) {
  const auto& state = app->state;
  app::start_core_host(app);
  if (app->test_instance) windows->set_title("main", std::string(app::kTestTitle));
  app::record_start(data_dir, app::identity_dir(data_dir), background,
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  if (background) windows->hide("main");
  // The login item follows the stored setting at every start (an entry
  // removed by hand comes back); its failure is not shown.
  if (app::autostart::available()) (void)app::autostart::set(state->config.get().autostart);
  app::start_demo_connect(app);
}

// Runs the event loop until the host has ended: its sessions have finished
// their own end (the desktop picture and display modes given back; the
// picture is put back on this thread, so the loop must run) within its
// bound, and its signalling has stopped after the last byes, within its
// close grace. A host that fails to end within those bounds and a second is
// left behind.
void wait_for_host(const std::optional<core::host::HostHandle>& host) {
  if (!host || host->ended()) return;
  QEventLoop loop;
  // The callback may come from the runtime's threads at any time; it reaches
  // the loop through the GUI thread only while the loop is waited on.
  auto waiting = std::make_shared<QEventLoop*>(&loop);
  host->on_ended([waiting] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiting] { if (*waiting) (*waiting)->quit(); }, Qt::QueuedConnection);
  });
  const auto limit = core::host::kSessionEndLimit + core::signal::kCloseGrace + 1s;
  QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(limit), &loop, &QEventLoop::quit);
  if (!host->ended()) loop.exec();
  *waiting = nullptr;
  if (!host->ended()) core::log::warn("app", "host nie zakończył się w ciągu {} s", limit.count());
}

}  // namespace

void relaunch(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  core::log::error("app", "ponowne uruchomienie nie powiodło się: {}", std::strerror(errno));
}

namespace {

// Read by the web engine when it starts, after this.
void choose_web_engine_flags() {
  const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const bool loopback_only = !app::ice_local_addresses(app::local_addresses()).empty();
  const std::string chosen = app::web_engine_flags(flags ? flags : "", loopback_only);
  if (chosen != (flags ? flags : "")) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", chosen.c_str(), 1);
  // Set on the application, not in the environment the programs it starts
  // inherit.
  const bool backend_chosen = std::getenv("QT_QUICK_BACKEND") || std::getenv("QMLSCENE_DEVICE");
  if (app::software_scene_graph(chosen, backend_chosen)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// The asynchronous runtime's threads and the blocking pool.
struct Runtime {
  core::asio::io_context io;
  boost::asio::executor_work_guard<core::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<core::runtime::BlockingPool> pool = std::make_shared<core::runtime::BlockingPool>(4);

  Runtime() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool->stop();
    pool->join();
  }
};

// The guard against a second launch; none for a test instance or without a
// folder of our own for the socket (a second launch then runs beside the
// first rather than hand anything to a socket that others could have made).
// Sets `handed_over` when this launch gave its command line to a running one.
SingleInstance* single_instance(QApplication& qapp, ShellContext& ctx, bool test, bool& handed_over) {
  const auto socket = test ? std::expected<QString, std::string>(std::unexpect, "test instance")
                           : SingleInstance::socket_path();
  if (!test && !socket) core::log::warn("app", "pojedyncza instancja: {}", socket.error());
  if (!socket) return nullptr;
  if (SingleInstance::hand_over(*socket, qapp.arguments())) {
    handed_over = true;
    return nullptr;
  }
  auto* single = new SingleInstance(
      *socket,
      [&ctx](const QStringList& args, const QString&) {
        if (args.contains(QStringLiteral("--background"))) return;
        ctx.windows->show("main");
        ctx.windows->unminimize("main");
        ctx.windows->focus("main");
      },
      &qapp);
  single->listen();
  return single;
}

// What assembly made; it lives until the process ends.
struct Assembly {
  QWebEngineProfile* profile = nullptr;
  std::shared_ptr<QtWindows> windows;
  std::shared_ptr<X11Hosts> hosts;
  app::AppHandle app;
  app::updater::UpdatesPtr updates;
  app::ViewerFiles viewer_files;
};

QWebEngineProfile* web_profile(QApplication& qapp, const std::filesystem::path& data_dir) {
  auto* profile = new QWebEngineProfile(QStringLiteral("vexlin"), &qapp);
  const QString web_dir = QString::fromStdString((data_dir / "webengine").string());
  profile->setPersistentStoragePath(web_dir);
  profile->setCachePath(web_dir + "/cache");
  profile->setHttpAcceptLanguage(QLocale::system().uiLanguages().join(','));
  profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  return profile;
}

// The application with its ports, the command table and what the Qt layer
// shares, before any window exists.
Assembly assemble(QApplication& qapp, ShellContext& ctx, Runtime& rt, const AppContext& context,
                  const std::filesystem::path& data_dir, bool test, app::http_client::Agent* http) {
  core::runtime::set_main_thread(gui_main_thread());
  Assembly a;
  a.profile = web_profile(qapp, data_dir);
  a.windows = std::make_shared<QtWindows>(&ctx, a.profile, nullptr);
  const auto clipboard = make_qt_clipboard();
  const auto remote_input = std::make_shared<core::host::RemoteInputStamp>();
  a.hosts = x11_hosts(rt.io.get_executor(), rt.pool, test, clipboard, remote_input);
  auto updater = app::make_app_updater(rt.io.get_executor(), *rt.pool, core::runtime::system_clock());
  a.updates = updater.updates;
  a.app = std::make_shared<app::App>(app::AppPorts{
      .state = load_state(data_dir),
      .executor = rt.io.get_executor(),
      .pool = rt.pool,
      .windows = a.windows,
      .hosts = a.hosts,
      .settings = settings_file(),
      .viewers = viewer_windows(),
      .updates = updater.passes,
      .main = qt_main_loop(),
      .test_instance = test,
  });
  a.profile->installUrlSchemeHandler(QByteArray(app::kScheme.data(), app::kScheme.size()),
                                     new SchemeHandler(page_policy(a.app, context.script_digests), &ctx, a.profile));
  auto table = std::make_shared<app::CommandTable>();
  app::register_shell_commands(*table);
  app::register_settings_commands(*table);
  app::register_secret_commands(*table);
  app::register_session_commands(*table, app::process_input_guard(remote_input));
  app::clipx::Options clip_options{clipboard};
  clip_options.open_folder = [](const std::filesystem::path& dir) { return app::os::open_with_system(dir.string()); };
  auto clipx = std::make_shared<app::clipx::ClipX>(std::move(clip_options));
  a.viewer_files = app::register_viewer_commands(*table, clipx);
  a.windows->on_closed([weak = std::weak_ptr<app::App>(a.app), end = a.viewer_files.window_end](const std::string& label) {
    if (auto app = weak.lock(); app && label.starts_with("viewer-")) end(app, label);
  });
  app::register_update_commands(*table, a.updates);
  updater.attach(a.app);

  ctx.app = a.app;
  ctx.commands = table;
  ctx.scope = context.scope;
  ctx.http = http;
  ctx.windows = a.windows.get();
  ctx.notifier = new Notifier(&qapp);
  return a;
}

// The main window, the signals that end the loop, and the setup step once
// the loop runs.
void open_windows(QApplication& qapp, Assembly& a, const AppContext& context,
                  const std::filesystem::path& data_dir, bool background) {
  QObject::connect(a.windows.get(), &QtWindows::allClosed, &qapp, &QCoreApplication::quit);
  if (auto made = a.windows->open_now(context.main_window); !made) {
    core::log::error("app", "okno główne: {}", made.error());
  }
  // After the first page: the web engine's start puts these signals back to
  // their defaults.
  new QuitSignals(
      [](int signal) {
        core::log::info("app", "sygnał {}: zamykanie aplikacji", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        QCoreApplication::quit();
      },
      &qapp);
  QTimer::singleShot(0, &qapp, [&a, data_dir, background] {
    setup_app(a.app, a.windows.get(), data_dir, background);
    app::start_update_loop(a.app, a.updates);
  });
}

// Exit: the running host is told to stop; its sessions end and put back
// what they changed on this desktop before the process goes. Then the
// windows, the web engine and the runtime, and the relaunch an update asked
// for.
int shut_down(Assembly& a, Runtime& rt, SingleInstance* single, const std::vector<std::string>& original_args) {
  a.app->state->shutdown_host();
  wait_for_host(a.app->state->host.get());

  delete single;
  a.windows->close_all_but_main();
  if (auto* main = a.windows->find("main")) main->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete a.profile;

  // Their last step posts to the runtime's executor.
  if (!a.hosts->wait_for_encoders(std::chrono::seconds(2))) core::log::warn("app", "wątek kodera nie zakończył się");
  // The closed viewer windows' unfinished receives go before the pool stops.
  if (a.viewer_files.settle) (void)a.viewer_files.settle(a.app, std::chrono::seconds(2));
  rt.stop();

  if (a.app->relaunch_requested()) {
    // An update's start runs the new tree; it comes back only when neither
    // that nor the previous tree could be started.
    if (auto start = a.app->relaunch_start()) {
      core::log::error("app", "ponowne uruchomienie nie powiodło się: {}", start());
      return 1;
    }
    relaunch("/proc/self/exe", original_args);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  install_panic_hook();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool test = app::test_instance();
  const bool background = has_background_flag(argc, argv);
  const std::vector<std::string> original_args(argv, argv + argc);

  choose_web_engine_flags();
  register_scheme();
  QApplication qapp(argc, argv);
  qapp.setQuitOnLastWindowClosed(false);
  qapp.setApplicationName(QString::fromUtf8(app::kProductName.data()));

  const AppContext context = build_context_on_big_stack(test);

  const auto data_dir = app::data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "nie udało się uruchomić Vexlin Remote: brak katalogu danych\n");
    return 1;
  }

  // The pages' HTTP on a thread of its own, apart from the blocking pool.
  auto http = app::http_client::Agent::create();
  if (!http) core::log::error("app", "HTTP: {}", http.error());
  // Before the context and the windows: a window's bridge forgets its token
  // when it goes.
  RawTokens raw_tokens;
  ShellContext ctx;
  ctx.raw = &raw_tokens;
  bool handed_over = false;
  SingleInstance* single = single_instance(qapp, ctx, test, handed_over);
  if (handed_over) return 0;

  Runtime rt;
  Assembly assembly = assemble(qapp, ctx, rt, context, *data_dir, test, http ? http->get() : nullptr);
  open_windows(qapp, assembly, context, *data_dir, background);

  qapp.exec();

  return shut_down(assembly, rt, single, original_args);
}

}  // namespace vxr::shell
