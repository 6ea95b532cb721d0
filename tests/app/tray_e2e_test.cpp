// The real Vocari with the real vocarid beside it, seen the way a desktop panel sees it: on a
// private D-Bus session bus and a virtual X display, with a StatusNotifierWatcher of the test's
// own. The test reads the tray menu through the dbusmenu interface the app exports, opens a
// submenu and clicks rows as a panel does.

#include <signal.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analysis.h"
#include "audio_test_support.h"
#include "process.h"
#include "temp_dir.h"

namespace vocari {
namespace {

using test::ChildProcess;

// One node of a dbusmenu layout: (ia{sv}av).
struct MenuNode {
    // The id is what Event, AboutToShow and GetLayout take to address this row.
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;

    // A row without a label gives an empty string, which matches only an empty prefix.
    QString label() const { return properties.value(QStringLiteral("label")).toString(); }
    // Defaults to true when the property is absent, because dbusmenu leaves default values out of
    // the map.
    bool enabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
    // Returns a copy of the first child whose label starts with the prefix; later matches are
    // ignored.
    std::optional<MenuNode> child(const QString& prefix) const {
        for (const MenuNode& node : children) {
            if (node.label().startsWith(prefix)) {
                return node;
            }
        }
        return std::nullopt;
    }
    QStringList labels() const {
        QStringList all;
        for (const MenuNode& node : children) {
            all << node.label();
        }
        return all;
    }
};

// Children arrive as an array of variants, each wrapping another (ia{sv}av) structure. Each one is
// unwrapped and fed back into this operator, so the tree is read to whatever depth the reply
// holds.
const QDBusArgument& operator>>(const QDBusArgument& argument, MenuNode& node) {
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant wrapped;
        argument >> wrapped;
        MenuNode child;
        wrapped.variant().value<QDBusArgument>() >> child;
        node.children << child;
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

// The panel side of the tray protocol: items register here, and the test reads them.
class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

  public:
    // Answering true tells the app that a panel hosts tray items, so it registers its item here.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }
    // The bus name and object path of the item that registered last.
    QString service;
    QString path;

  public slots:
    // The argument is either an object path, in which case the bus name comes from the sender of
    // the call, or a bus name with the default item path. service and path keep only the latest
    // registration, while items_ keeps them all.
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        if (serviceOrPath.startsWith(QLatin1Char('/'))) {
            service = message().service();
            path = serviceOrPath;
        } else {
            service = serviceOrPath;
            path = QStringLiteral("/StatusNotifierItem");
        }
        items_ << service + path;
    }
    // A host registration needs no record: hostRegistered already answers true.
    void RegisterStatusNotifierHost(const QString&) {}

  private:
    QStringList items_;
};

// The PIDs of the running processes called `name` whose parent is `parent`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    // Matches direct children only, so a daemon reparented after the app exits is not found.
    return test::processesNamed(name, [parent](pid_t, pid_t ppid) { return ppid == parent; });
}

class TrayTest : public QObject {
    Q_OBJECT

    test::TempDir home;
    // These helper processes stay up for the whole test case, and later tests build on what
    // earlier ones left running.
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> display;
    std::unique_ptr<ChildProcess> app;
    std::string display_;  // the virtual display, ":N"
    // Kept optional so cleanup can drop it before disconnectFromBus.
    std::optional<QDBusConnection> connection;
    Watcher watcher;

    // The menu path is asked afresh on each call. On an error, a timeout or an unexpected reply,
    // an empty root comes back, child() gives nullopt, and the QTRY loops keep polling.
    MenuNode layout(int parent = 0) {
        QDBusMessage call = QDBusMessage::createMethodCall(watcher.service, menuPath(),
                                                           QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("GetLayout"));
        // Depth -1 asks for every level, and an empty property list asks for all properties.
        call << parent << -1 << QStringList();
        const QDBusMessage reply = connection->call(call, QDBus::Block, 5000);
        MenuNode root;
        // The reply is (revision, layout), so the tree is the second argument.
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2) {
            reply.arguments()[1].value<QDBusArgument>() >> root;
        }
        return root;
    }

    // The item's "Menu" property, read with a plain Properties.Get (a QDBusInterface would
    // cache an introspected meta-object that Qt never frees).
    QString menuPath() {
        QDBusMessage get = QDBusMessage::createMethodCall(
            watcher.service, watcher.path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage reply = connection->call(get, QDBus::Block, 5000);
        // An empty path makes the following menu calls fail, and the callers' retries absorb that.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return {};
        }
        // Get returns the value wrapped in a variant; inside it is the object path of the menu.
        const QVariant menu = reply.arguments().front().value<QDBusVariant>().variant();
        return menu.value<QDBusObjectPath>().path();
    }

    void menuEvent(int id, const char* event) {
        QDBusMessage call = QDBusMessage::createMethodCall(watcher.service, menuPath(),
                                                           QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("Event"));
        // Event takes (id, event name, data variant, timestamp); here the data is 0 and the
        // timestamp 0.
        call << id << QString::fromLatin1(event) << QVariant::fromValue(QDBusVariant(0)) << 0u;
        connection->call(call, QDBus::Block, 5000);
    }

    // AboutToShow gives the app the chance to fill a submenu before it is read.
    void aboutToShow(int id) {
        QDBusMessage call = QDBusMessage::createMethodCall(watcher.service, menuPath(),
                                                           QStringLiteral("com.canonical.dbusmenu"),
                                                           QStringLiteral("AboutToShow"));
        call << id;
        connection->call(call, QDBus::Block, 5000);
    }

    // An empty QString when no row matches, so a compare fails and the QTRY loop tries again.
    QString row(const QString& prefix) {
        const std::optional<MenuNode> node = layout().child(prefix);
        return node ? node->label() : QString();
    }

    // The row starting with `prefix` in the submenu of the root row starting with `parent`.
    std::optional<MenuNode> entry(const QString& parent, const QString& prefix) {
        const std::optional<MenuNode> submenu = layout().child(parent);
        return submenu ? submenu->child(prefix) : std::nullopt;
    }

    // Only the first six characters are taken as the code.
    uint32_t pairingCode() {
        const std::string kept =
            test::readFile(home.path() + "/Library/Application Support/Vocari/pairing");
        return static_cast<uint32_t>(std::stoul(kept.substr(0, 6)));
    }

    // A phone streaming a 440 Hz tone, its device ID made from its address's last number.
    std::unique_ptr<ChildProcess> phone(uint32_t code, const std::string& address) {
        const std::string id = address.substr(address.rfind('.') + 1);
        return ChildProcess::start(
            {test::binaryPath("vocari-phone"), "--code", std::to_string(code), "--local", address,
             "--device-id", "10" + id, "--codec", "opus", "--seconds", "60", "hello", "stream",
             "bye"},
            test::isolatedEnvironment(home.path()));
    }

  private slots:
    void initTestCase() {
        const std::string xvfb = test::findExecutable("Xvfb");
        const std::string dbus = test::findExecutable("dbus-daemon");
        if (xvfb.empty() || dbus.empty()) {
            QSKIP("needs Xvfb (package xvfb) and dbus-daemon (package dbus-daemon)");
        }
        // With --print-address=1 the bus writes its address to standard output, and the line
        // starting "unix:" is that address.
        bus = ChildProcess::start(
            {dbus, "--session", "--nofork", "--nopidfile", "--print-address=1"});
        QVERIFY(bus->waitForLine(ChildProcess::Stream::Out, "unix:", 10000));
        const std::string address = bus->lines(ChildProcess::Stream::Out).front();
        // With -displayfd 1, Xvfb writes its display number to standard output once it is ready,
        // so any first line will do.
        display = ChildProcess::start(
            {xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
        QVERIFY(display->waitForLine(ChildProcess::Stream::Out, "", 10000));
        const std::string number = display->lines(ChildProcess::Stream::Out).front();
        // A number 99, for instance, becomes ":99".
        display_ = ":" + number;

        connection = QDBusConnection::connectToBus(QString::fromStdString(address),
                                                   QStringLiteral("tray-test"));
        QVERIFY(connection->isConnected());
        // The watcher is exported and named before the app starts, so the app finds a panel as
        // soon as it looks.
        QVERIFY(connection->registerObject(
            QStringLiteral("/StatusNotifierWatcher"), &watcher,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        QVERIFY(connection->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        // A USB phone behind a scripted adb, where Android Studio would have put the tool.
        const std::string tools = home.path() + "/Android/Sdk/platform-tools";
        std::filesystem::create_directories(tools);
        // A scripted adb with one device and a model file is placed in the home's SDK tools
        // directory, where the app's USB tunnel finds it.
        std::filesystem::copy_file(test::binaryPath("fake-adb"), tools + "/adb");
        test::writeFile(tools + "/devices", "List of devices attached\nR58M\tdevice\n");
        test::writeFile(tools + "/model", "Pixel 7\n");

        std::filesystem::create_directories(home.path() + "/bt");
        auto environment = test::isolatedEnvironment(home.path());
        // The app gets the private display, the private bus and the test's Bluetooth directory.
        environment["DISPLAY"] = display_;
        environment["VOCARI_BLUETOOTH_DIR"] = home.path() + "/bt";
        environment["DBUS_SESSION_BUS_ADDRESS"] = address;
        environment["QT_QPA_PLATFORM"] = "xcb";
        environment["XDG_CURRENT_DESKTOP"] = std::nullopt;
        environment["XDG_SESSION_DESKTOP"] = std::nullopt;
        app = ChildProcess::start({test::binaryPath("Vocari")}, environment);
        // Waiting here guarantees that watcher.service and path are set before any test calls the
        // menu.
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.service.isEmpty(), 20000);
    }

    void cleanupTestCase() {
        if (app) {
            // Ended as a session ends it: the daemon goes with it.
            const pid_t appPid = app->pid();
            // The daemons are listed before the signal because, once the app exits, they are no
            // longer its children and could not be found.
            const std::vector<pid_t> daemons = childrenNamed(appPid, "vocarid");
            app->sendSignal(SIGTERM);
            const std::optional<int> status = app->waitForExit(10000);
            // A nullopt status, meaning the app did not exit in time, also prints the app's error
            // output.
            if (status != 0) {
                for (const std::string& line : app->lines(ChildProcess::Stream::Err)) {
                    qWarning("Vocari: %s", line.c_str());
                }
            }
            QCOMPARE(status, std::optional<int>(0));
            for (const pid_t daemon : daemons) {
                // kill with signal 0 failing means the process is gone.
                QTRY_VERIFY_WITH_TIMEOUT(kill(daemon, 0) != 0, 5000);
            }
        }
        // The watcher is let go while the connection still runs: left registered, the
        // connection's own thread would unhook it at exit, after the test object that holds it
        // has gone.
        if (connection) {
            // The registrations are removed while the connection still runs, as the comment above
            // explains.
            connection->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            connection->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        // The optional is emptied first so that no copy of the connection is held when the named
        // bus connection is dropped.
        connection.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("tray-test"));
    }

    void phonesShowInTheTrayMenuAndACrashedDaemonIsReplaced() {
        // Six digits, then three spaces before the hint.
        const QRegularExpression pairing(
            QStringLiteral("^Pairing code: (\\d{6})   \\(click to copy\\)$"));
        QTRY_VERIFY_WITH_TIMEOUT(pairing.match(row(QStringLiteral("Pairing"))).hasMatch(), 20000);
        const uint32_t code = pairing.match(row(QStringLiteral("Pairing"))).captured(1).toUInt();
        // The code shown in the menu must match the one kept in the app's pairing file.
        QCOMPARE(code, pairingCode());
        QTRY_COMPARE_WITH_TIMEOUT(
            row(QStringLiteral("Audio device")),
            QStringLiteral("Audio device: Vocari Loopback 16ch  \u00B7  8 phone slots"), 10000);

        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("USB")),
                                  QStringLiteral("USB: ready \u2014 Pixel 7"), 10000);

        // The phones come while the panel shows the menu: the status row says so at once, the
        // phones row only once the menu has closed.
        aboutToShow(0);
        // AboutToShow and "opened" on the root make the app treat the menu as open.
        menuEvent(0, "opened");
        // These are devices 102 and 103.
        auto first = phone(code, "127.0.0.2");
        auto second = phone(code, "127.0.0.3");
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("\u25CF")),
                                  QStringLiteral("\u25CF 2 phones connected"), 20000);
        // While the menu is open the status row updates but the phones row still shows its earlier
        // state.
        QCOMPARE(row(QStringLiteral("Phones")), QStringLiteral("Phones: none"));
        menuEvent(0, "closed");
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Phones")),
                                  QStringLiteral("Phones: 2 connected"), 5000);
        const MenuNode phones = *layout().child(QStringLiteral("Phones"));
        QCOMPARE(phones.children.size(), 2);
        QStringList shown = phones.labels();
        // Once sorted, the two rows are expected to end with pairs 1–2 and 3–4 respectively.
        shown.sort();
        QVERIFY2(shown[0].endsWith(QStringLiteral("   \u2192   ch 1\u20132")),
                 qPrintable(shown[0]));
        QVERIFY2(shown[1].endsWith(QStringLiteral("   \u2192   ch 3\u20134")),
                 qPrintable(shown[1]));

        // A phone's detail submenu is filled when the panel is about to show it.
        const int detailId = phones.children.front().id;
        aboutToShow(detailId);
        // QTRY is used because the submenu is filled after AboutToShow returns.
        QTRY_VERIFY(layout(detailId).labels().contains(QStringLiteral("Send to channels")));
        QVERIFY(layout(detailId).child(QStringLiteral("Address 127.0.0.")).has_value());

        // The daemon dies: the app says so and starts another.
        const std::vector<pid_t> before = childrenNamed(app->pid(), "vocarid");
        QCOMPARE(before.size(), size_t{1});
        // SIGKILL stands in for a crash, so the app gets no warning.
        kill(before.front(), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("\u26A0")),
                                  QStringLiteral("\u26A0 Server stopped \u2014 restarting\u2026"),
                                  5000);
        // Exactly one daemon child with a PID list different from before means it was replaced
        // rather than merely still running.
        QTRY_VERIFY_WITH_TIMEOUT(childrenNamed(app->pid(), "vocarid").size() == 1 &&
                                     childrenNamed(app->pid(), "vocarid") != before,
                                 10000);

        // "Restart Server", clicked as a panel clicks it, replaces the daemon once more.
        const std::vector<pid_t> restarted = childrenNamed(app->pid(), "vocarid");
        // Clicked the way a panel sends it: an Event "clicked" on the row's id.
        menuEvent(layout().child(QStringLiteral("Restart Server"))->id, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(childrenNamed(app->pid(), "vocarid").size() == 1 &&
                                     childrenNamed(app->pid(), "vocarid") != restarted,
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(pairing.match(row(QStringLiteral("Pairing"))).hasMatch(), 20000);
        // The daemon replaced by the restart is gone, not left running beside the new one.
        QCOMPARE(kill(restarted.front(), 0), -1);
    }

    void aNewPairingCodeAnsweredGenerateInItsDialogReachesTheMenuAndTheFile() {
        const std::string xdotool = test::findExecutable("xdotool");
        if (xdotool.empty()) {
            QSKIP("needs xdotool (package xdotool) to answer the dialog as a person would");
        }
        // The old code is kept to tell when the new one arrives.
        const uint32_t before = pairingCode();
        menuEvent(layout().child(QStringLiteral("New Pairing Code"))->id, "clicked");
        // The question comes up as a window of its own; Return presses its default button.
        auto environment = test::isolatedEnvironment(home.path());
        environment["DISPLAY"] = display_;
        // --sync waits until a visible window named exactly "Vocari" exists; the last ID printed
        // is taken as the dialog.
        auto find = ChildProcess::start(
            {xdotool, "search", "--sync", "--onlyvisible", "--name", "^Vocari$"}, environment);
        QCOMPARE(find->waitForExit(20000), std::optional<int>(0));
        const std::string dialog = find->lines(ChildProcess::Stream::Out).back();
        // Return presses the dialog's default button, which creates the new code.
        auto answer = ChildProcess::start(
            {xdotool, "windowfocus", "--sync", dialog, "key", "--clearmodifiers", "Return"},
            environment);
        QCOMPARE(answer->waitForExit(20000), std::optional<int>(0));
        const QRegularExpression pairing(
            QStringLiteral("^Pairing code: (\\d{6})   \\(click to copy\\)$"));
        QTRY_VERIFY_WITH_TIMEOUT(
            pairing.match(row(QStringLiteral("Pairing"))).hasMatch() &&
                pairing.match(row(QStringLiteral("Pairing"))).captured(1).toUInt() != before,
            20000);
        // The menu and the file agree on the new code.
        QCOMPARE(pairing.match(row(QStringLiteral("Pairing"))).captured(1).toUInt(), pairingCode());
    }

    void aDeviceChosenInTheMenuIsPlayedIntoAndAPinMovesAPhoneWithoutARestart() {
        // A second loopback device is plugged in: the menu offers it within a device check.
        const std::string device = home.path() + "/audio/second.device";
        // The description is written under a temporary name and then renamed. A rename within one
        // directory is atomic, so the app never sees half a file.
        test::writeFile(device + ".part",
                        "uid=second-loop\nname=Second Loop\ntransport=virtual\n"
                        "input_channels=16\noutput_channels=16\n");
        std::filesystem::rename(device + ".part", device);
        QTRY_VERIFY_WITH_TIMEOUT(
            entry(QStringLiteral("Audio device"), QStringLiteral("Second Loop")).has_value(),
            15000);
        const std::vector<pid_t> before = childrenNamed(app->pid(), "vocarid");
        menuEvent(entry(QStringLiteral("Audio device"), QStringLiteral("Second Loop"))->id,
                  "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(
            row(QStringLiteral("Audio device")),
            QStringLiteral("Audio device: Second Loop  \u00B7  8 phone slots"), 20000);
        // Choosing a device replaces the daemon.
        QVERIFY(childrenNamed(app->pid(), "vocarid") != before);

        // A phone plays on the first pair; pinned to channels 5-6, it moves there at once.
        auto streaming = phone(pairingCode(), "127.0.0.4");
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Phones")),
                                  QStringLiteral("Phones: 1 connected"), 20000);
        const std::vector<pid_t> daemon = childrenNamed(app->pid(), "vocarid");
        const MenuNode detail = layout().child(QStringLiteral("Phones"))->children.front();
        QVERIFY2(detail.label().endsWith(QStringLiteral("ch 1\u20132")),
                 qPrintable(detail.label()));
        aboutToShow(detail.id);
        // Channels 5–6 are rows in the detail submenu, present once it has been filled.
        QTRY_VERIFY(layout(detail.id).child(QStringLiteral("5\u20136")).has_value());
        menuEvent(layout(detail.id).child(QStringLiteral("5\u20136"))->id, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(
            entry(QStringLiteral("Phones"), QStringLiteral("vocari-phone")).has_value() &&
                entry(QStringLiteral("Phones"), QStringLiteral("vocari-phone"))
                    ->label()
                    .endsWith(QStringLiteral("ch 5\u20136")),
            10000);

        auto capture =
            ChildProcess::start({test::binaryPath("vocari-capture"), "--device", "second-loop",
                                 "--seconds", "2", "--out", home.file("pinned.wav")},
                                test::isolatedEnvironment(home.path()));
        QCOMPARE(capture->waitForExit(20000), std::optional<int>(0));
        const test::Recording recording = test::readRecording(home.file("pinned.wav"));
        QCOMPARE(recording.channels, 16);
        const auto channels = summariseChannels(recording.samples, recording.channels, 48000.0);
        // Channels 5–6 are indices 4 and 5; 440 Hz must be within 2 Hz.
        for (const int c : {4, 5}) {
            QVERIFY2(std::abs(channels[static_cast<size_t>(c)].dominantHz - 440.0) < 2.0,
                     qPrintable(QString::number(channels[static_cast<size_t>(c)].dominantHz)));
        }
        // A peak below 0.01 on the old pair shows the phone left it and did not play on both
        // pairs.
        QVERIFY(channels[0].peak < 0.01 && channels[1].peak < 0.01);
        // The same daemon PIDs show that the move needed no restart.
        QCOMPARE(childrenNamed(app->pid(), "vocarid"), daemon);
    }

    void aBluetoothPhoneChosenInTheMenuStreamsThroughTheRelay() {
        auto environment = test::isolatedEnvironment(home.path());
        // The same directory the app was given, so the app sees this phone.
        environment["VOCARI_BLUETOOTH_DIR"] = home.path() + "/bt";
        // The phone streams long enough to still be heard when the recording starts on a loaded
        // machine, where the menu's rows can take seconds to settle.
        auto bluetooth = ChildProcess::start({test::binaryPath("vocari-phone"),
                                              "--bluetooth",
                                              "--bt-address",
                                              "AA-BB-CC-DD-EE-01",
                                              "--name",
                                              "Pixel BT",
                                              "--code",
                                              std::to_string(pairingCode()),
                                              "--codec",
                                              "opus",
                                              "--tone",
                                              "880",
                                              "--device-id",
                                              "77",
                                              "--seconds",
                                              "14",
                                              "--bt-test-ms",
                                              "1500",
                                              "hello",
                                              "stream",
                                              "bye"},
                                             environment);
        // Offered in the Bluetooth submenu once the sweep has asked it, then chosen there.
        QTRY_VERIFY_WITH_TIMEOUT(
            entry(QStringLiteral("Bluetooth"), QStringLiteral("Pixel BT")).has_value(), 20000);
        menuEvent(entry(QStringLiteral("Bluetooth"), QStringLiteral("Pixel BT"))->id, "clicked");
        // The link is tested before streaming starts.
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Bluetooth")),
                                  QStringLiteral("Bluetooth: testing the link to Pixel BT\u2026"),
                                  20000);
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Bluetooth")),
                                  QStringLiteral("Bluetooth: streaming from Pixel BT"), 20000);
        // The USB tunnel stands aside at its next look.
        QTRY_COMPARE_WITH_TIMEOUT(
            row(QStringLiteral("USB")),
            QStringLiteral("USB: standing aside for Bluetooth \u2014 Pixel 7"), 10000);

        // Heard on the pair the phones submenu gives it.
        QTRY_VERIFY_WITH_TIMEOUT(
            entry(QStringLiteral("Phones"), QStringLiteral("Pixel BT")).has_value(), 10000);
        const QString label = entry(QStringLiteral("Phones"), QStringLiteral("Pixel BT"))->label();
        // "ch 3–4" yields the text between "ch " and the en dash, 3, and minus 1 gives index 2.
        const int first = label.mid(label.indexOf(QStringLiteral("ch ")) + 3)
                              .section(QChar(0x2013), 0, 0)
                              .toInt() -
                          1;
        auto capture =
            ChildProcess::start({test::binaryPath("vocari-capture"), "--device", "second-loop",
                                 "--seconds", "2", "--out", home.file("bluetooth.wav")},
                                test::isolatedEnvironment(home.path()));
        QCOMPARE(capture->waitForExit(20000), std::optional<int>(0));
        const test::Recording recording = test::readRecording(home.file("bluetooth.wav"));
        const auto channels = summariseChannels(recording.samples, recording.channels, 48000.0);
        // Guards the indices below against a label that did not parse.
        QVERIFY2(first >= 0 && first + 1 < static_cast<int>(channels.size()), qPrintable(label));
        // Just after the switch the buffer may still be settling, and the trim plays up to
        // 0.3 % fast or slow to bring it to its target: 880 Hz within 0.5 %.
        for (const int c : {first, first + 1}) {
            // 4.4 Hz is 0.5 % of 880 Hz.
            QVERIFY2(std::abs(channels[static_cast<size_t>(c)].dominantHz - 880.0) < 4.4,
                     qPrintable(label + QStringLiteral(": ") +
                                QString::number(channels[static_cast<size_t>(c)].dominantHz) +
                                QStringLiteral(" Hz")));
        }

        // The phone heard the daemon's heartbeats, and its detach leaves the link looking.
        QCOMPARE(bluetooth->waitForExit(20000), std::optional<int>(0));
        // Matches a count of at least one heartbeat.
        const QRegularExpression heard(QStringLiteral("heard [1-9][0-9]* heartbeats"));
        bool heartbeats = false;
        for (const std::string& line : bluetooth->lines(ChildProcess::Stream::Out)) {
            heartbeats = heartbeats || heard.match(QString::fromStdString(line)).hasMatch();
        }
        QVERIFY(heartbeats);
        // Once the phone detaches, the link goes back to looking for it, and the USB tunnel
        // returns to ready.
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("Bluetooth")),
                                  QStringLiteral("Bluetooth: looking for Pixel BT\u2026"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(row(QStringLiteral("USB")),
                                  QStringLiteral("USB: ready \u2014 Pixel 7"), 10000);
    }
};

}  // namespace
}  // namespace vocari

// QtTest runs the private slots in declaration order, and later tests rely on earlier ones: the
// Bluetooth test records from the second loop device chosen in the pin test.
QTEST_MAIN(vocari::TrayTest)
#include "tray_e2e_test.moc"
