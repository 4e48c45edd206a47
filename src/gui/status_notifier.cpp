/*
 * Puts a status-bar icon and its menu on the session bus by answering the D-Bus calls of two
 * interfaces by hand. Calls reach two Object instances, which pass them to on_item_call and
 * on_menu_call; these answer from item_props and rows and hand clicks, activations and tokens to
 * the hooks. set_menu replaces the rows, raises the revision and sends LayoutUpdated, after which
 * a host reads the new layout with GetLayout. Row ids link a host's click to the text it showed,
 * even after a change. Nothing here takes a lock, so calls, timers and set_menu must share one
 * thread.
 */
#include "gui/status_notifier.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "config.h"
#include "diag.h"

namespace app::sni {

// The D-Bus shapes of the two interfaces.
struct Pixmap {
    // Signature (iiay): the stream operators must write and read the fields in this order.
    int width = 0;
    int height = 0;
    QByteArray argb;  // ARGB32, network byte order
};
using Pixmaps = QList<Pixmap>;
// Signature (sa(iiay)ss), the type the introspection XML gives for the ToolTip property.
struct ToolTip {
    QString icon;
    Pixmaps images;
    QString title;
    QString text;
};
// Signature (ia{sv}av). D-Bus has no recursive types, so the children travel as variants that each
// wrap another LayoutItem.
struct LayoutItem {
    int id = 0;
    QVariantMap props;
    QList<LayoutItem> children;
};
// Signature (ia{sv}): one element of the GetGroupProperties reply.
struct ItemProps {
    int id = 0;
    QVariantMap props;
};
using ItemPropsList = QList<ItemProps>;

}  // namespace app::sni

// These must stand at global scope, after the types are complete and before the first
// QVariant::fromValue or qDBusRegisterMetaType that uses them.
Q_DECLARE_METATYPE(app::sni::Pixmap)
Q_DECLARE_METATYPE(app::sni::ToolTip)
Q_DECLARE_METATYPE(app::sni::LayoutItem)
Q_DECLARE_METATYPE(app::sni::ItemProps)

namespace app::sni {

// The stream operators live in the namespace of their types so that argument-dependent lookup
// finds them from inside qDBusRegisterMetaType. That function needs both directions, so the
// readers must exist although this side mostly writes.
QDBusArgument& operator<<(QDBusArgument& a, const Pixmap& p) {
    a.beginStructure();
    a << p.width << p.height << p.argb;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Pixmap& p) {
    a.beginStructure();
    a >> p.width >> p.height >> p.argb;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ToolTip& t) {
    a.beginStructure();
    a << t.icon << t.images << t.title << t.text;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ToolTip& t) {
    a.beginStructure();
    a >> t.icon >> t.images >> t.title >> t.text;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const LayoutItem& item) {
    a.beginStructure();
    a << item.id << item.props;
    // The element type is given explicitly because the signature must say "av" even when there are
    // no children, as for every row of this flat menu.
    a.beginArray(QMetaType::fromType<QDBusVariant>());
    // The double wrapping matters: the inner QVariant carries the LayoutItem, and QDBusVariant
    // makes it go out as a D-Bus variant, matching the element type declared for the array.
    for (const auto& child : item.children) a << QDBusVariant(QVariant::fromValue(child));
    a.endArray();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, LayoutItem& item) {
    a.beginStructure();
    a >> item.id >> item.props;
    a.beginArray();
    // The target may already hold children; without this a second read into it would append to
    // them.
    item.children.clear();
    while (!a.atEnd()) {
        QDBusVariant child;
        a >> child;
        // The variant holds a still marshalled structure, so the cast calls this operator again,
        // one level deeper for each generation of children.
        item.children.push_back(qdbus_cast<LayoutItem>(child.variant()));
    }
    a.endArray();
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ItemProps& item) {
    a.beginStructure();
    a << item.id << item.props;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ItemProps& item) {
    a.beginStructure();
    a >> item.id >> item.props;
    a.endStructure();
    return a;
}

namespace {

// Serves as the service name and as the interface name in register_item.
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
// The item's Menu property hands this path to hosts, so it must be the path the menu object is
// registered under.
const QString kMenuPath = QStringLiteral("/MenuBar");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Passes the length along because a string_view need not end in a null byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Every size: the host picks the one that suits the size it draws.
Pixmaps pixmaps(const QList<QImage>& icons) {
    Pixmaps all;
    for (const auto& icon : icons) {
        // A null image has no pixels to send, so it is left out; a list of nothing but null images
        // gives an empty result.
        if (icon.isNull()) continue;
        QImage image = icon.convertToFormat(QImage::Format_ARGB32);
        Pixmap p{image.width(), image.height(), {}};
        // Four bytes a pixel with the rows back to back: a 22x22 icon takes 22 * 22 * 4 = 1936
        // bytes. The cast comes first so that the product is computed in qsizetype.
        p.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(p.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // Format_ARGB32 keeps a pixel as one 32-bit number in the machine's byte order, while
            // the protocol wants the bytes A, R, G, B. On a little-endian machine 0xFF112233 lies
            // in memory as 33 22 11 FF and goes out as FF 11 22 33; on a big-endian one the
            // conversion changes nothing.
            for (int x = 0; x < image.width(); ++x) *out++ = qToBigEndian(row[x]);
        }
        all.push_back(p);
    }
    return all;
}

// The reply to org.freedesktop.DBus.Properties Get/GetAll on `props`.
bool answer_properties(const QDBusMessage& msg, const QDBusConnection& bus,
                       const QString& interface, const QVariantMap& props) {
    // A virtual object gets the Properties calls too, so they are answered here for both objects.
    // False means the call fits none of the three methods, and the caller passes that on as
    // unhandled.
    const auto args = msg.arguments();
    if (msg.member() == "GetAll" && args.size() == 1) {
        // Another interface name gets an empty map, not an error, whereas Get below reports an
        // unknown property for it.
        bus.send(msg.createReply(
            QVariant::fromValue(args[0].toString() == interface ? props : QVariantMap())));
        return true;
    }
    if (msg.member() == "Get" && args.size() == 2) {
        auto it = props.find(args[1].toString());
        if (args[0].toString() != interface || it == props.end()) {
            bus.send(msg.createErrorReply(QDBusError::UnknownProperty,
                                          "no property " + args[1].toString()));
        } else {
            // Get returns a D-Bus variant, so the value is wrapped in QDBusVariant; sent bare it
            // would go out with its own type.
            bus.send(msg.createReply(QVariant::fromValue(QDBusVariant(it.value()))));
        }
        return true;
    }
    if (msg.member() == "Set") {
        bus.send(msg.createErrorReply(QDBusError::PropertyReadOnly, "read-only"));
        return true;
    }
    return false;
}

// One object whose calls go to a handler on the main thread.
class Object final : public QDBusVirtualObject {
  public:
    using Handler = std::function<bool(const QDBusMessage&, const QDBusConnection&)>;
    Object(QString xml, Handler handler) : xml_(std::move(xml)), handler_(std::move(handler)) {}
    QString introspect(const QString&) const override { return xml_; }
    // False makes Qt send the caller a generic error reply; after true the handler must have sent
    // any reply itself.
    bool handleMessage(const QDBusMessage& msg, const QDBusConnection& bus) override {
        return handler_(msg, bus);
    }

  private:
    QString xml_;
    Handler handler_;
};

// Only a description for callers that introspect: Qt does not check calls against it. A property
// or method added here must also be added by hand to item_props or on_item_call, with the same
// type.
const char* const kItemXml = R"xml(<interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/>
<property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/>
<property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/>
<property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/>
<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/>
<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/>
<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/>
<property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>
<signal name="NewOverlayIcon"/><signal name="NewToolTip"/>
<signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface>
)xml";

// The counterpart for the menu object, to be kept in step with on_menu_call and with the
// signatures of LayoutItem and ItemProps. LayoutUpdated is the one signal of it that set_menu
// sends.
const char* const kMenuXml = R"xml(<interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/>
<property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/>
<property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
<signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
<signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
</interface>
)xml";

// One line of the menu as hosts see it. The number `id` goes over the bus, while `entry_id` is
// what the listeners get; a separator leaves entry_id and label empty and enabled at its default.
struct Row {
    int id = 0;
    bool separator = false;
    std::string entry_id;
    QString label;  // as dbusmenu shows it
    bool enabled = true;
};

}  // namespace

}  // namespace app::sni

namespace app {

using namespace sni;

// The whole state behind StatusNotifier. Without a session bus the constructor stops early: item,
// menu, watcher and host stay null, and set_menu still keeps the rows but sends nothing.
struct StatusNotifier::Impl {
    Hooks hooks;
    std::chrono::milliseconds open_limit;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The name hosts reach this program by: the well-known name if it could be registered, else
    // the connection's unique name.
    QString service;
    // Parent of the service watchers and pending calls, and the context of the lambdas that
    // capture `this`: when it is destroyed their connections are cut, so none can run on a dead
    // Impl.
    QObject context;
    // Filled once in the constructor and not changed afterwards, so no New... signal is needed.
    QVariantMap item_props;
    std::unique_ptr<Object> item;
    std::unique_ptr<Object> menu;
    QDBusServiceWatcher* watcher = nullptr;
    QDBusServiceWatcher* host = nullptr;  // the host holding the menu open
    // Ends a hold whose "closed" does not come within open_limit.
    QTimer limit;
    // The last known state, set in the constructor and on each owner change; it is not asked from
    // the bus again.
    bool watcher_present = false;
    // True from menu_opened until menu_ended: a host is taken to be showing the menu.
    bool open = false;
    // Hosts (unique bus names, never reused) that said "opened" or "closed"
    // once: only their look at the menu holds changes back, since only they
    // say when it ends. libdbusmenu-gtk hosts send AboutToShow on every look
    // and never either event; they update a menu they show in place.
    std::set<QString> closers;

    // The current menu in display order. set_menu replaces the whole vector, so a pointer from
    // row() is good only until then.
    std::vector<Row> rows;
    std::map<std::string, Row> shown;  // entry id (or separator key) -> its current row
    // Rows that were replaced, newest last: a host may still show one, and a
    // click on it must reach the entry it showed.
    std::deque<Row> retired;
    // Starts at 1 because 0 is the root of the menu. It only grows, so a new row cannot take the
    // number of a retired one.
    int next_id = 1;
    uint revision = 1;

    Impl(Hooks h, const QList<QImage>& icons, std::chrono::milliseconds limit_after)
        : hooks(std::move(h)), open_limit(limit_after) {
        // Qt can marshal these types, and the lists of them, only once they are registered, so
        // this comes before any message is sent or object published.
        qDBusRegisterMetaType<Pixmap>();
        qDBusRegisterMetaType<Pixmaps>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<LayoutItem>();
        qDBusRegisterMetaType<ItemProps>();
        qDBusRegisterMetaType<ItemPropsList>();
        qDBusRegisterMetaType<QList<int>>();

        const QString product = qs(config::kProductName);
        item_props = {
            {"Category", QStringLiteral("ApplicationStatus")},
            {"Id", QCoreApplication::applicationName()},
            {"Title", product},
            {"Status", QStringLiteral("Active")},
            {"WindowId", 0},
            {"IconThemePath", QString()},
            {"IconName", QString()},
            {"IconPixmap", QVariant::fromValue(pixmaps(icons))},
            {"OverlayIconName", QString()},
            {"OverlayIconPixmap", QVariant::fromValue(Pixmaps())},
            {"AttentionIconName", QString()},
            {"AttentionIconPixmap", QVariant::fromValue(Pixmaps())},
            {"AttentionMovieName", QString()},
            {"ToolTip", QVariant::fromValue(ToolTip{{}, {}, QStringLiteral("Sabrook"), {}})},
            // A click on the item shows the menu, as a menu-bar item does.
            {"ItemIsMenu", true},
            {"Menu", QVariant::fromValue(QDBusObjectPath(kMenuPath))},
        };

        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &context, [this] { menu_ended(); });
        // With no bus there is nothing to publish or watch. Later code must therefore check the
        // connection or the null pointers, as menu_ended and the destructor do.
        if (!bus.isConnected()) return;

        item = std::make_unique<Object>(
            kItemXml,
            [this](const QDBusMessage& m, const QDBusConnection& b) { return on_item_call(m, b); });
        menu = std::make_unique<Object>(
            kMenuXml,
            [this](const QDBusMessage& m, const QDBusConnection& b) { return on_menu_call(m, b); });
        bus.registerVirtualObject(kItemPath, item.get());
        bus.registerVirtualObject(kMenuPath, menu.get());
        // Process 4242 asks for org.kde.StatusNotifierItem-4242-1. If the bus refuses the name,
        // the unique name still leads to the same connection and the same objects.
        const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
        service = bus.registerService(name) ? name : bus.baseService();

        // Watches no name yet; menu_opened fills in the host that shows the menu. If that host
        // leaves the bus it can no longer send "closed", so its departure ends the hold.
        host = new QDBusServiceWatcher(QString(), bus, QDBusServiceWatcher::WatchForUnregistration,
                                       &context);
        QObject::connect(host, &QDBusServiceWatcher::serviceUnregistered, &context,
                         [this](const QString&) { menu_ended(); });
        // Watched before it is looked for, so an appearance in between is
        // not missed.
        watcher = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange,
                                          &context);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, &context,
                         [this](const QString&, const QString&, const QString& owner) {
                             // A new or departed watcher means a new or no host:
                             // no one holds the old menu any more.
                             menu_ended();
                             watcher_present = !owner.isEmpty();
                             if (watcher_present) register_item();
                             if (hooks.watcher) hooks.watcher(watcher_present);
                         });
        // The watcher hook is not called for this first state; the creator reads it through
        // watcher_present().
        watcher_present = bus.interface()->isServiceRegistered(kWatcher);
        if (watcher_present) register_item();
    }

    ~Impl() {
        if (!bus.isConnected()) return;
        // The bus must let go of both objects before the members are destroyed, or a late call
        // could reach a freed Object.
        bus.unregisterObject(kItemPath);
        bus.unregisterObject(kMenuPath);
        // The unique name belongs to the connection and cannot be given up, so only a name that
        // was really registered is released.
        if (service != bus.baseService()) bus.unregisterService(service);
    }

    // Runs at the start and again for each new owner of the watcher name, since a new watcher
    // process knows nothing of earlier registrations.
    void register_item() {
        auto call = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kWatcher,
                                                   "RegisterStatusNotifierItem");
        call << service;
        // Sent asynchronously so that a slow watcher does not block this thread. The context as
        // parent frees a call that is still pending at shutdown.
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), &context);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, &context,
                         [](QDBusPendingCallWatcher* w) {
                             if (w->isError())
                                 diag::line("tray: the status-bar host refused the item: " +
                                            w->error().message().toStdString());
                             // Deferred because the object is still emitting the signal that runs
                             // this lambda.
                             w->deleteLater();
                         });
    }

    // A repeated announcement never extends a hold: a host that announces
    // every look but misses its "closed" would otherwise hold changes for
    // as long as the user keeps looking.
    void menu_opened(const QString& by) {
        if (open) return;
        open = true;
        // Started once per hold and not restarted, so the limit counts from the first
        // announcement.
        limit.start(open_limit);
        host->setWatchedServices({by});
        // A host that left before the watch began will never be reported.
        if (!bus.interface()->isServiceRegistered(by)) menu_ended();
    }

    // Harmless to call when nothing is open, which the owner-change handler relies on. The host
    // pointer is null when there was no session bus.
    void menu_ended() {
        open = false;
        limit.stop();
        if (host) host->setWatchedServices({});
    }

    // Finds rows of the current menu only, so GetLayout and GetProperty refuse a retired id that
    // Event still accepts.
    const Row* row(int id) const {
        for (const auto& r : rows)
            if (r.id == id) return &r;
        return nullptr;
    }
    const Row* old_row(int id) const {
        for (const auto& r : retired)
            if (r.id == id) return &r;
        return nullptr;
    }
    // Ids an event may name: the root, a current row or a retired one. Separators are not retired,
    // so the id of a removed separator is unknown.
    bool known(int id) const { return id == 0 || row(id) || old_row(id); }

    // The entry a click on a row of an earlier menu means: the entry that
    // showed that text then. A focus row means its item, which may have
    // moved or gone (then the hub window opens, as for an item without a
    // page); any other row's action does not depend on its text.
    std::string entry_for(const Row& old) const {
        // rfind with position 0 tests for a prefix. Example: the old row was "focus:2" with the
        // label "Mail"; if "focus:1" now carries that label the click returns "focus:1", and if no
        // focus row does it returns "open".
        if (old.entry_id.rfind("focus:", 0) != 0) return old.entry_id;
        for (const auto& r : rows)
            if (r.entry_id.rfind("focus:", 0) == 0 && r.label == old.label) return r.entry_id;
        return "open";
    }

    // A separator has its type and nothing else, so asking GetProperty for its label gives an
    // error.
    static QVariantMap props_of(const Row& r) {
        if (r.separator) return {{"type", QStringLiteral("separator")}};
        return {{"label", r.label}, {"enabled", r.enabled}, {"visible", true}};
    }
    static QVariantMap root_props() { return {{"children-display", QStringLiteral("submenu")}}; }

    // An empty name list asks for everything. Names the row does not have are dropped without an
    // error: {"label", "icon-name"} on an item yields just the label.
    static QVariantMap only(QVariantMap props, const QStringList& names) {
        if (names.isEmpty()) return props;
        QVariantMap out;
        for (const auto& n : names)
            if (props.contains(n)) out.insert(n, props.value(n));
        return out;
    }

    bool on_item_call(const QDBusMessage& msg, const QDBusConnection& b) {
        if (msg.interface() == kProperties)
            return answer_properties(msg, b, kItemInterface, item_props);
        const auto args = msg.arguments();
        const QString& m = msg.member();
        // Both kinds of click do the same, in keeping with ItemIsMenu. The reply goes out before
        // the hook runs, so the host does not wait for whatever the hook does.
        if ((m == "Activate" || m == "ContextMenu") && args.size() == 2) {
            b.send(msg.createReply());
            if (hooks.activate) hooks.activate(args[0].toInt(), args[1].toInt());
            return true;
        }
        if (m == "ProvideXdgActivationToken" && args.size() == 1) {
            b.send(msg.createReply());
            if (hooks.token) hooks.token(args[0].toString().toStdString());
            return true;
        }
        // Acknowledged without any effect, so that a middle click or a wheel turn does not give
        // the host an error.
        if ((m == "SecondaryActivate" && args.size() == 2) || (m == "Scroll" && args.size() == 2)) {
            b.send(msg.createReply());
            return true;
        }
        return false;
    }

    bool on_menu_call(const QDBusMessage& msg, const QDBusConnection& b) {
        if (msg.interface() == kProperties)
            return answer_properties(msg, b, kMenuInterface,
                                     {{"Version", 3u},
                                      {"TextDirection", QStringLiteral("ltr")},
                                      {"Status", QStringLiteral("normal")},
                                      {"IconThemePath", QStringList()}});
        const auto args = msg.arguments();
        const QString& m = msg.member();
        if (m == "GetLayout" && args.size() == 3) {
            const int parent = args[0].toInt();
            const int depth = args[1].toInt();
            const QStringList names = args[2].toStringList();
            LayoutItem layout;
            if (parent == 0) {
                layout = {0, only(root_props(), names), {}};
                // Rows have no children of their own, so depth 1, a larger one and -1 (no limit)
                // all give the same result; 0 asks for the root alone.
                if (depth != 0)
                    for (const auto& r : rows)
                        layout.children.push_back({r.id, only(props_of(r), names), {}});
            } else if (const Row* r = row(parent)) {
                layout = {r->id, only(props_of(*r), names), {}};
            } else {
                b.send(msg.createErrorReply(QDBusError::InvalidArgs, "no such menu item"));
                return true;
            }
            // The revision goes with the layout so that a host can match it with the number in
            // LayoutUpdated.
            b.send(msg.createReply(QVariantList{QVariant(revision), QVariant::fromValue(layout)}));
            return true;
        }
        if (m == "GetGroupProperties" && args.size() == 2) {
            const auto wanted = qdbus_cast<QList<int>>(args[0]);
            const QStringList names = args[1].toStringList();
            ItemPropsList out;
            // An empty id list means every row, but not the root, which must be asked for by its
            // 0. Ids that are not in the current menu are skipped without an error.
            for (const auto& r : rows)
                if (wanted.isEmpty() || wanted.contains(r.id))
                    out.push_back({r.id, only(props_of(r), names)});
            if (wanted.contains(0)) out.push_front({0, only(root_props(), names)});
            b.send(msg.createReply(QVariant::fromValue(out)));
            return true;
        }
        if (m == "GetProperty" && args.size() == 2) {
            const int id = args[0].toInt();
            const Row* r = row(id);
            // An unknown id leaves the map empty, so it ends in the same error as an unknown
            // property.
            QVariantMap props = id == 0 ? root_props() : r ? props_of(*r) : QVariantMap();
            auto it = props.find(args[1].toString());
            if (it == props.end()) {
                b.send(msg.createErrorReply(QDBusError::InvalidArgs, "no such property"));
            } else {
                b.send(msg.createReply(QVariant::fromValue(QDBusVariant(it.value()))));
            }
            return true;
        }
        if (m == "Event" && args.size() == 4) {
            const int id = args[0].toInt();
            if (!known(id)) {
                b.send(msg.createErrorReply(QDBusError::InvalidArgs, "no such menu item"));
                return true;
            }
            b.send(msg.createReply());
            // After the reply, because event() may run the listener and the host should not wait
            // for that.
            event(id, args[1].toString(), msg.service());
            return true;
        }
        if (m == "EventGroup" && args.size() == 1) {
            QList<int> errors;
            std::vector<std::pair<int, QString>> events;
            // The a(isvu) argument has no registered type, so it is read by hand. All four fields
            // of a structure must be taken out in order, although only the id and the name are
            // used.
            const auto arg = args[0].value<QDBusArgument>();
            arg.beginArray();
            while (!arg.atEnd()) {
                int id = 0;
                QString name;
                QDBusVariant data;
                uint timestamp = 0;
                arg.beginStructure();
                arg >> id >> name >> data >> timestamp;
                arg.endStructure();
                if (!known(id)) {
                    errors.push_back(id);
                } else {
                    // Collected first and run after the reply: a listener may change the menu, and
                    // the errors must reflect the ids as they stood when the call came in.
                    events.emplace_back(id, name);
                }
            }
            arg.endArray();
            b.send(msg.createReply(QVariant::fromValue(errors)));
            for (const auto& [id, name] : events) event(id, name, msg.service());
            return true;
        }
        if (m == "AboutToShow" && args.size() == 1) {
            // Only the root counts, since no row has a submenu that could open.
            if (args[0].toInt() == 0) announced(msg.service());
            // "No update needed": changes are announced by LayoutUpdated when they happen, not at
            // the moment of showing.
            b.send(msg.createReply(QVariant(false)));
            return true;
        }
        if (m == "AboutToShowGroup" && args.size() == 1) {
            const auto ids = qdbus_cast<QList<int>>(args[0]);
            QList<int> errors;
            for (int id : ids)
                if (!known(id)) errors.push_back(id);
            if (ids.contains(0)) announced(msg.service());
            // The first list, the ids that need an update, is empty for the same reason as the
            // false in AboutToShow; the second names the unknown ids.
            b.send(msg.createReply(
                QVariantList{QVariant::fromValue(QList<int>()), QVariant::fromValue(errors)}));
            return true;
        }
        return false;
    }

    // AboutToShow holds the menu only for a host that will say "closed".
    void announced(const QString& by) {
        if (closers.contains(by)) menu_opened(by);
    }

    void event(int id, const QString& name, const QString& by) {
        if (id == 0) {
            // The host is remembered before the hold starts, so its first "opened" is enough: from
            // its next look on, AboutToShow already holds the menu.
            if (name == "opened" || name == "closed") closers.insert(by);
            if (name == "opened") menu_opened(by);
            if (name == "closed") menu_ended();
            return;
        }
        // Other events, such as "hovered", ask for no action.
        if (name != "clicked" || !hooks.chosen) return;
        // A copy: the listener may replace the rows.
        std::string chosen;
        // The current menu is searched first; the retired rows answer only for ids that are no
        // longer in it.
        if (const Row* r = row(id)) {
            if (r->separator || !r->enabled) return;
            chosen = r->entry_id;
        } else if (const Row* old = old_row(id)) {
            // The state the host showed decides: a row that was disabled then stays without
            // effect, even if its entry is enabled now.
            if (old->separator || !old->enabled) return;
            chosen = entry_for(*old);
        } else {
            return;
        }
        hooks.chosen(chosen);
    }

    // Enough for every row of the last few menus.
    static constexpr std::size_t kRetired = 64;
    void retire(const Row& r) {
        // A click on a separator does nothing, so keeping one would only push out rows that
        // matter.
        if (r.separator) return;
        retired.push_back(r);
        // With 64 rows kept, the 65th drops the oldest, and a click on that one is then refused as
        // unknown.
        if (retired.size() > kRetired) retired.pop_front();
    }

    // Builds the new rows and reuses ids where nothing visible changed. Example: item A, a
    // separator and item B get the ids 1, 2 and 3; if then only B's label changes, A and the
    // separator keep 1 and 2, B becomes 4 and its old row 3 is retired. The `open` flag is not
    // looked at here, so a caller that wants to respect a hold must ask menu_open() first.
    void set_menu(const std::vector<tray::Entry>& entries) {
        std::vector<Row> next;
        int separators = 0;
        for (const auto& entry : entries) {
            Row r;
            std::string key;
            if (const auto* it = entry.as_item()) {
                // The prefixes keep items and separators apart in one map, whatever an item's id
                // is.
                key = "i" + it->id;
                r.entry_id = it->id;
                r.label = qs(tray::dbusmenu_label(it->label));
                r.enabled = it->enabled;
            } else {
                // Separators have no id of their own, so they are matched by their count from the
                // top: the first is "s0", the second "s1". They all look alike, so a match always
                // keeps its number.
                key = "s" + std::to_string(separators++);
                r.separator = true;
            }
            // A row keeps its id while it shows the same; one that shows
            // something else gets a new id, so a host that still shows the
            // old text (it may not have read the change yet) clicks the old.
            auto at = shown.find(key);
            if (at != shown.end() && at->second.label == r.label &&
                at->second.enabled == r.enabled) {
                r.id = at->second.id;
            } else {
                if (at != shown.end()) retire(at->second);
                r.id = next_id++;
            }
            // Copied into the map before the row is moved into the list; the other way round would
            // store an emptied row.
            shown[key] = r;
            next.push_back(std::move(r));
        }
        // Entries that left the menu.
        for (auto it = shown.begin(); it != shown.end();) {
            // Compared by id, not by key: a changed entry already has its new id in `shown`, so it
            // counts as kept and its old row is not retired a second time.
            bool kept = std::any_of(next.begin(), next.end(),
                                    [&](const Row& r) { return r.id == it->second.id; });
            if (kept) {
                ++it;
            } else {
                retire(it->second);
                // erase returns the next valid position; incrementing the erased iterator would be
                // undefined.
                it = shown.erase(it);
            }
        }
        rows = std::move(next);
        // Raised on every call, even for an equal menu or without a bus, so each number stands for
        // one call of set_menu.
        ++revision;
        if (!bus.isConnected()) return;
        auto signal = QDBusMessage::createSignal(kMenuPath, kMenuInterface, "LayoutUpdated");
        // Parent 0 is the root, which tells hosts that the whole menu may have changed.
        signal << revision << 0;
        bus.send(signal);
    }
};

StatusNotifier::StatusNotifier(Hooks hooks, QList<QImage> icons,
                               std::chrono::milliseconds open_limit)
    : impl_(std::make_unique<Impl>(std::move(hooks), icons, open_limit)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
StatusNotifier::~StatusNotifier() = default;

// The remembered state, which follows the bus only once the owner-change signal has been handled.
bool StatusNotifier::watcher_present() const {
    return impl_->watcher_present;
}

// Asks the bus now and waits for the answer, so it can already differ from watcher_present() while
// an owner change is still queued. Without a bus it is false.
bool StatusNotifier::watcher_running() const {
    return impl_->bus.isConnected() && impl_->bus.interface()->isServiceRegistered(kWatcher);
}

// True while a host's look at the menu holds changes back; it falls back to false on "closed", at
// the time limit, or when the host or the watcher goes away.
bool StatusNotifier::menu_open() const {
    return impl_->open;
}

void StatusNotifier::set_menu(const std::vector<tray::Entry>& entries) {
    impl_->set_menu(entries);
}

}  // namespace app
