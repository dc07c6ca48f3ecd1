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
#include "fs/private_file.h"
#include "host/host.h"
#include "host_start/host_start.h"
#include "http_client/http_client.h"
#include "identity/identity.h"
#include "log/log.h"
#include "log/logfile.h"
#include "platform/x11/platform_x11.h"
#include "runtime/task.h"
#include "session/displays.h"
#include "session/engine.h"
#include "shell/context.h"
#include "shell/gui_thread.h"
#include "shell/notifications.h"
#include "shell/qt_windows.h"
#include "shell/raw_route.h"
#include "shell/quit_signals.h"
#include "shell/scheme.h"
#include "shell/single_instance.h"
#include "video/pump.h"
#include "webrtc/webrtc.h"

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
    const auto st = a ? a->state() : nullptr;
    const std::string url = st ? st->config.with([](const app::config::Config& c) { return c.signal_url; }) : "";
    return app::content_security_policy(digests, a && a->test_instance, url);
  };
}

bool has_background_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--background") return true;
  }
  return false;
}

// The host's platform (X11 with Qt's clipboard) and session engine. The
// WebRTC stack is made once for the process, when a host first needs it; a
// creation that failed is tried again by the host at its next incoming
// request (a test instance can make the first VXR_DEMO_WEBRTC_FAIL of them
// fail).
std::function<core::host::HostHooks()> production_host_hooks(
    const app::AppHandle& app, std::shared_ptr<core::platform_x11::ClipboardBackend> clipboard,
    std::shared_ptr<core::host::RemoteInputStamp> remote_input) {
  struct LazyEngine {
    std::mutex mutex;
    std::shared_ptr<core::session::Engine> engine;
    uint64_t failures_left = 0;
  };
  auto lazy = std::make_shared<LazyEngine>();
  if (app->test_instance) lazy->failures_left = app::env_u64("VXR_DEMO_WEBRTC_FAIL").value_or(0);
  std::weak_ptr<app::App> weak = app;
  return [lazy, clipboard, weak, remote_input]() {
    core::host::HostHooks hooks;
    hooks.remote_input = remote_input;
    hooks.make_platform = [clipboard]() -> core::platform::PlatformPtr {
      auto made = core::platform_x11::create("", {clipboard});
      if (!made) core::log::error("app", "platforma X11: {}", made.error());
      return made ? *made : nullptr;
    };
    // Several hosts may ask at once (a restart starts the new one first).
    hooks.make_spawner = [lazy, weak]() -> std::expected<core::session::Spawner, std::string> {
      std::lock_guard lock(lazy->mutex);
      if (!lazy->engine) {
        auto a = weak.lock();
        if (!a) return std::unexpected(std::string("aplikacja konczy prace"));
        if (lazy->failures_left > 0) {
          --lazy->failures_left;
          return std::unexpected(std::string("WebRTC: VXR_DEMO_WEBRTC_FAIL"));
        }
        auto stack = core::webrtc::Stack::create();
        if (!stack) return std::unexpected("WebRTC: " + stack.error().text);
        auto e = std::make_shared<core::session::Engine>();
        e->stack = *stack;
        e->executor = a->executor;
        e->pool = a->pool;
        e->local_addresses = app::ice_local_addresses();
        lazy->engine = e;
      }
      return core::session::spawner(lazy->engine);
    };
    return hooks;
  };
}

void setup_app(const app::AppHandle& app, QtWindows* windows, const std::filesystem::path& data_dir,
               bool background) {
  (void)core::logfile::init_file_log(app::log_dir(data_dir));
  core::init_core(std::string(app::kAppVersion), data_dir);
  // The settings folder's files (identity, remembered hosts) have their own
  // folder outside the data directory; leftovers of killed writes go there too.
  (void)vxr::fs::remove_stale_temporaries(app::identity_dir(data_dir));
  auto trust = std::make_shared<app::trust::Trust>(app::identity::path(data_dir), data_dir);
  auto state = std::make_shared<app::AppState>(data_dir, std::move(trust), app::config::load(data_dir));
  app->manage(state);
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

// Runs the event loop until every host-event pump has ended (the host's
// event queue closed), no session holds a hidden desktop picture or a
// changed display mode and no encoder thread is left (its last step posts to
// the executor taken down after this). The host ends once its sessions have finished their
// own end, within its bound; this waits a second longer, so that bound and
// the signalling's stop come first. The desktop picture is put back on the
// GUI thread.
void wait_for_host(const app::AppHandle& app) {
  QEventLoop loop;
  QTimer poll;
  const auto deadline = std::chrono::steady_clock::now() + core::host::kSessionEndLimit + 1s;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    const bool ended = app->pumps.load() == 0 && !core::session::desktop_changes_held() &&
                       core::pump::encoder_threads() == 0;
    if (ended || std::chrono::steady_clock::now() >= deadline) loop.quit();
  });
  poll.start(20);
  loop.exec();
}

}  // namespace

void relaunch(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  core::log::error("app", "ponowne uruchomienie nie powiodło się: {}", std::strerror(errno));
}

int run(int argc, char** argv) {
  install_panic_hook();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const bool test = app::test_instance();
  const bool background = has_background_flag(argc, argv);
  std::vector<std::string> original_args(argv, argv + argc);

  // Read by the web engine when it starts, after this.
  {
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const bool loopback_only = !app::ice_local_addresses(app::local_addresses()).empty();
    const std::string chosen = app::web_engine_flags(flags ? flags : "", loopback_only);
    if (chosen != (flags ? flags : "")) ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", chosen.c_str(), 1);
    // Set on the application, not in the environment the programs it starts
    // inherit.
    const bool backend_chosen = std::getenv("QT_QUICK_BACKEND") || std::getenv("QMLSCENE_DEVICE");
    if (app::software_scene_graph(chosen, backend_chosen)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  register_scheme();
  QApplication qapp(argc, argv);
  qapp.setQuitOnLastWindowClosed(false);
  qapp.setApplicationName(QString::fromUtf8(app::kProductName.data()));

  AppContext context = build_context_on_big_stack(test);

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
  SingleInstance* single = nullptr;
  // Without a folder of our own for the socket there is no guard: a second
  // launch then runs beside the first rather than hand anything to a
  // socket that others could have made.
  const auto socket = test ? std::expected<QString, std::string>(std::unexpect, "test instance")
                           : SingleInstance::socket_path();
  if (!test && !socket) core::log::warn("app", "pojedyncza instancja: {}", socket.error());
  if (socket) {
    if (SingleInstance::hand_over(*socket, qapp.arguments())) return 0;
    single = new SingleInstance(
        *socket,
        [&ctx](const QStringList& args, const QString&) {
          if (args.contains(QStringLiteral("--background"))) return;
          ctx.windows->show("main");
          ctx.windows->unminimize("main");
          ctx.windows->focus("main");
        },
        &qapp);
    single->listen();
  }

  core::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  auto pool = std::make_shared<core::runtime::BlockingPool>(4);

  core::wallpaper::set_main_thread(gui_main_thread());

  auto* profile = new QWebEngineProfile(QStringLiteral("vexlin"), &qapp);
  const QString web_dir = QString::fromStdString((*data_dir / "webengine").string());
  profile->setPersistentStoragePath(web_dir);
  profile->setCachePath(web_dir + "/cache");
  profile->setHttpAcceptLanguage(QLocale::system().uiLanguages().join(','));
  profile->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  auto windows = std::make_shared<QtWindows>(&ctx, profile, nullptr);
  auto application = std::make_shared<app::App>(io.get_executor(), pool, windows);
  profile->installUrlSchemeHandler(QByteArray(app::kScheme.data(), app::kScheme.size()),
                                   new SchemeHandler(page_policy(application, context.script_digests), &ctx, profile));
  application->test_instance = test;
  const auto clipboard = make_qt_clipboard();
  const auto remote_input = std::make_shared<core::host::RemoteInputStamp>();
  application->host_hooks = production_host_hooks(application, clipboard, remote_input);
  application->save_config = [](app::AppState& st) { app::config::save_config(st); };
  application->post_main = [](std::function<void()> job) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
    return true;
  };
  application->quit = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  };
  auto table = std::make_shared<app::CommandTable>();
  app::register_shell_commands(*table);
  app::register_settings_commands(*table);
  app::register_secret_commands(*table);
  app::register_session_commands(*table, app::process_input_guard(remote_input));
  auto clipx = std::make_shared<app::clipx::ClipX>(app::clipx::Options{clipboard});
  app::register_viewer_commands(*table, clipx);
  application->open_viewer = [weak = std::weak_ptr<app::App>(application)](
                                 std::string target, std::optional<std::string> password) {
    auto a = weak.lock();
    if (!a) return std::expected<void, std::string>(std::unexpected(std::string("no application")));
    return app::open_viewer_window(a, target, password, std::nullopt, std::nullopt);
  };
  windows->on_closed([weak = std::weak_ptr<app::App>(application), clipx](const std::string& label) {
    if (auto a = weak.lock(); a && label.starts_with("viewer-")) app::forget_viewer_window(a, *clipx, label);
  });
  auto updates = app::wire_updates(application, *table);

  ctx.app = application;
  ctx.commands = table;
  ctx.scope = context.scope;
  ctx.http = http ? http->get() : nullptr;
  ctx.windows = windows.get();
  ctx.notifier = new Notifier(&qapp);

  QObject::connect(windows.get(), &QtWindows::allClosed, &qapp, &QCoreApplication::quit);
  if (auto made = windows->open_now(context.main_window); !made) {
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
  QTimer::singleShot(0, &qapp, [&] {
    setup_app(application, windows.get(), *data_dir, background);
    app::start_update_loop(application, updates);
  });

  qapp.exec();

  // Exit: the running host is told to stop; its sessions end and put back
  // what they changed on this desktop before the process goes.
  if (auto st = application->state()) st->shutdown_host();
  wait_for_host(application);

  delete single;
  windows->close_all_but_main();
  if (auto* main = windows->find("main")) main->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete profile;

  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  pool->stop();
  pool->join();

  if (application->relaunch_requested()) {
    // An update's start runs the new tree; it comes back only when neither
    // that nor the previous tree could be started.
    if (auto start = application->relaunch_start()) {
      core::log::error("app", "ponowne uruchomienie nie powiodło się: {}", start());
      return 1;
    }
    relaunch("/proc/self/exe", original_args);
  }
  return 0;
}

}  // namespace vxr::shell
