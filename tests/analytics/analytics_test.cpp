/*
 * Drives analytics against local fake HTTP servers standing in for Mixpanel, GA4 and the
 * geolocation service, then checks the payloads, the log text and the stored settings. The fixture
 * fills an AnalyticsParts with those servers' addresses, a settable clock, fixed system details
 * and a database in a temporary folder, and each case changes the parts it is about. Most cases
 * make the Analytics object in an inner block and read the recorded requests after it, so they
 * rely on its destructor waiting for the sending; cases that keep the object alive call
 * wait_for_senders first. Requests, log and databases gather over a whole case, so table-driven
 * cases use an index, an own database name or an own event name per row.
 */
#include "analytics/analytics.h"
#include "fakes/fake_http_server.h"
#include "fakes/settable_clock.h"
#include "store/database.h"
#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <cstdlib>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ozmi {
namespace {

using json = nlohmann::ordered_json;
using test::FakeHttpServer;

// The first three values are spelled so that they cannot turn up in the log by chance, because one
// case searches the whole log text for each of them.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";
constexpr const char* MEASUREMENT_ID = "G-AB12CD34EF";
constexpr const char* API_SECRET = "Zq3-secretvalue-0987xy";
constexpr const char* CLIENT_ID = "5b1d2c3e-4f50-4a61-8b72-9c8d7e6f5a4b";

// 2024-03-05 14:07:09.123456 UTC.
const auto FIXED_TIME =
    std::chrono::system_clock::time_point(std::chrono::seconds(1709647629)) + std::chrono::microseconds(123456);

// The record holds near-duplicates on purpose: "$country_code" must come from "countryCode" and
// not "country", "$region" from "regionName" ("Quebec") and not "region" ("QC"), and "ip" from
// "query".
const char* const FULL_GEO_RECORD = R"({"status":"success","country":"Canada","countryCode":"CA","region":"QC",
    "regionName":"Quebec","city":"Montreal","zip":"H1K","lat":45.6085,"lon":-73.5493,"timezone":"America/Toronto",
    "isp":"Le Groupe Videotron Ltee","org":"Videotron Ltee","as":"AS5769 Videotron Telecom Ltee","query":"24.48.0.1"})";

// The order counts: the geolocation case copies the keys into an ordered object in this sequence,
// and its comparison with the expected record fails when the sequence differs.
const std::vector<std::string> GEO_KEYS = {"$country_code", "$city", "$region", "$timezone", "isp", "ip"};

using test::SettableClock;

// Stands in for the query of the real machine, so payloads can be compared word for word. The
// fields are filled by position: name, release, version, machine, processor, runtime.
SystemInfo fixed_system() {
    return {"Linux",  "6.1.0-99-amd64",     "#1 SMP Debian 6.1.99-1",
            "x86_64", "Test CPU @ 3.00GHz", "libstdc++ 12, Qt 6.4.2"};
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c", as "%2B" gives a plus sign while a bare plus
// stands for a blank.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must lie inside the text; a percent sign too near the end is copied as
        // it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits just used; the loop's own step then passes the percent sign.
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// The events of one "/track" request, from its form field "data".
std::vector<json> decode_track_request(const FakeHttpServer::Request& request) {
    // EXPECT and not ASSERT, as a fatal assertion returns without a value and so cannot stand in a
    // function that returns one. Decoding goes on after a mismatch.
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/track");
    EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(request.body.starts_with("data=")) << request.body;
    // Five is the length of "data=". The prefix goes before decoding, and a body that is not valid
    // JSON afterwards throws and so fails the case.
    const json data = json::parse(percent_decode(request.body.substr(5)));
    // The field may hold one event or an array of them; a lone event is wrapped, so callers can
    // treat both alike.
    return data.is_array() ? data.get<std::vector<json>>() : std::vector<json>{data};
}

// Gives the keys in the order they were sent, which holds only because json here is ordered_json;
// the default json type would sort them by name.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Listens on 127.0.0.1 and counts the connections made to it, whatever is (or is not) sent on them.
class ConnectionCounter {
public:
    // The socket listens before the thread starts and before the constructor returns, so a client
    // that uses base_url() straight away is queued by the system even if the loop has not yet run.
    ConnectionCounter() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port stays 0 and the system picks a free one; test programs running side
        // by side then do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        listen(fd_, 16);
        // Reads back the port the system chose. It is in network byte order, hence the ntohs
        // below.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                // The wait is cut off after 20 ms so that the loop looks at stop_ again; a plain
                // accept would block for good when nobody connects, and the destructor's join with
                // it.
                if (poll(&waiting, 1, 20) > 0) {
                    const int client = accept(fd_, nullptr, nullptr);
                    if (client >= 0) {
                        // The connection counts as soon as it is accepted and is closed unread, so
                        // even a client that sends nothing is noticed.
                        ++count_;
                        close(client);
                    }
                }
            }
        });
    }
    // The thread is joined before the descriptor is closed; the other way round it could poll a
    // closed descriptor, or one the system had already given to something else.
    ~ConnectionCounter() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int count() const { return count_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Atomic, as the test's thread and the accept thread both use these two values without a lock.
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// The address of a port nothing listens on any more.
std::string closed_url() {
    // The returned text is built before the local server is destroyed. The port was in use a
    // moment ago and is now free, so connecting to it fails at once instead of running into a
    // time-out.
    const FakeHttpServer gone;
    return gone.base_url();
}

// Shared ground for the cases: accepting servers, a stopped clock, and a folder that holds the
// log, the databases and the program folder. An Analytics object made in a test body ends before
// these members do, so the plain pointers it gets to the clock and the database stay valid.
class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed local time, so the "timestamp" text can be spelled out.
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; without it a zone loaded earlier in the process could
        // stay in force.
        tzset();
        // The log is redirected before a case makes its Analytics, so the lines written while it
        // starts up are caught too.
        log_file_ = test::log_into(dir_.path());
        std::filesystem::create_directories(program_folder());
        accept_all();
    }

    // Gives each service an answer that counts as success. Cases about failures replace one of
    // them by calling respond_with again.
    void accept_all() {
        mixpanel_.respond_with([](const auto&) {
            return FakeHttpServer::Response(200, "application/json", R"({"status":1,"error":null})");
        });
        ga4_.respond_with([](const auto&) { return FakeHttpServer::Response(204, "text/plain", ""); });
        geo_.respond_with([](const auto&) {
            return FakeHttpServer::Response(200, "application/json; charset=utf-8", FULL_GEO_RECORD);
        });
    }

    std::filesystem::path program_folder() const { return dir_ / "program"; }

    // Builds parts with both sinks on and no client id prepared, so the id comes from the store,
    // from the old file or from a new UUID. Calls with the same database name share one Database,
    // which is how a second run of the program is imitated.
    AnalyticsParts setup(const std::string& db_name = "ozmi.db") const {
        AnalyticsParts s;
        s.mixpanel_token = TOKEN;
        s.ga4_measurement_id = MEASUREMENT_ID;
        s.ga4_api_secret = API_SECRET;
        s.mixpanel_url = mixpanel_.base_url();
        s.ga4_url = ga4_.base_url();
        s.geo_url = geo_.base_url();
        // May be null when the database cannot be opened; one case below depends on that.
        s.database = database(db_name);
        s.program_folder = program_folder();
        s.clock = &clock_;
        s.system_info = fixed_system;
        // No screen is ever published here unless a case does it: no event waits for one.
        s.screen_size_wait = std::chrono::milliseconds(0);
        return s;
    }

    // The store named {db_name} in the test's folder, made once as start-up makes the program's; none when it
    // cannot be opened, as analytics then has none.
    Database* database(const std::string& db_name) const {
        // Looking up a new name leaves an empty entry, so a failed opening is not remembered as
        // final: the next call with that name tries again.
        auto& made = databases_[db_name];
        if (!made) {
            try {
                made = std::make_unique<Database>((dir_ / db_name).string());
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        // The map keeps ownership. The pointer stays good for the whole case, since the Database
        // sits behind a unique_ptr and entries are not removed.
        return made.get();
    }

    // A database whose client id is already known, so payloads can be spelled out.
    AnalyticsParts known_client(const std::string& db_name = "ozmi.db") const {
        // Uses the database without a null check, so it is only for names that can be opened. The
        // id must be stored before the Analytics object is made from these parts.
        AnalyticsParts s = setup(db_name);
        s.database->set_config("analytics_client_id", CLIENT_ID);
        return s;
    }

    // Decodes every request received since the case began, in the order the server recorded them,
    // so an index into the result counts over all rows of a table. Each call decodes afresh and
    // repeats the request checks.
    std::vector<json> mixpanel_events() const {
        std::vector<json> events;
        for (const auto& request : mixpanel_.requests())
            for (auto& event : decode_track_request(request))
                events.push_back(std::move(event));
        return events;
    }

    // The GA4 counterpart, with one body per request; the event itself lies under "events", at
    // index 0.
    std::vector<json> ga4_bodies() const {
        std::vector<json> bodies;
        for (const auto& request : ga4_.requests())
            bodies.push_back(json::parse(request.body));
        return bodies;
    }

    std::vector<std::string> mixpanel_event_names() const {
        std::vector<std::string> names;
        for (const auto& event : mixpanel_events())
            names.push_back(event["event"]);
        return names;
    }

    // Reads the file anew on each call, so a case can look once before and once after an event has
    // been sent.
    std::string log_text() const { return test::read_file(log_file_); }
    bool log_has(const std::string& line) const { return log_text().find(line) != std::string::npos; }

    // Declared first and so destroyed last: the databases and servers are gone before the folder
    // that holds their files.
    test::TempDir dir_;
    // Mutable because setup and known_client are const and still open databases on first use.
    mutable std::map<std::string, std::unique_ptr<Database>> databases_;
    std::filesystem::path log_file_;
    SettableClock clock_{FIXED_TIME};
    FakeHttpServer mixpanel_;
    FakeHttpServer ga4_;
    FakeHttpServer geo_;
};

// --- Payloads --------------------------------------------------------------------------------------------------

TEST_F(AnalyticsTest, MixpanelAndGa4ReceiveTheExactEventWithTheCommonBlockInOrder) {
    {
        // The block ends the object's life before the requests are read, which is what makes it
        // right to expect them to have arrived.
        Analytics analytics(known_client());
        // Published before the event is raised: the fixture's wait is zero, so a size that came
        // later could miss the event.
        analytics.screen_size().publish(ScreenSize{1920, 1080});
        analytics.track_dictation_button_clicked("start");
    }

    const auto requests = mixpanel_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The "verbose" parameter asks Mixpanel for a JSON answer with a status and an error text, the
    // form the fake server gives.
    EXPECT_EQ(requests[0].query.at("ip"), "0");
    EXPECT_EQ(requests[0].query.at("verbose"), "1");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    auto events = decode_track_request(requests[0]);
    ASSERT_EQ(events.size(), 1u);
    json& properties = events[0]["properties"];
    ASSERT_TRUE(properties["$insert_id"].is_string());
    // The insert id is not known beforehand, so only its alphabet and its length of 1 to 36 are
    // checked; a fixed word then replaces it so that the whole event can be compared.
    EXPECT_TRUE(std::regex_match(properties["$insert_id"].get<std::string>(), std::regex("^[A-Za-z0-9-]{1,36}$")));
    properties["$insert_id"] = "ANY";
    // "time" is in whole milliseconds with the rest cut off: 1709647629.123456 seconds gives
    // 1709647629123. The "timestamp" text keeps all six digits of the fraction.
    const json expected_mixpanel = json::parse(R"({"event":"dictation_button_clicked","properties":{
        "token":"0123456789abcdef0123456789abcdef","distinct_id":"5b1d2c3e-4f50-4a61-8b72-9c8d7e6f5a4b",
        "time":1709647629123,"$insert_id":"ANY","state":"start","timestamp":"2024-03-05T14:07:09.123456",
        "$os":"Linux","os_release":"6.1.0-99-amd64","os_version":"#1 SMP Debian 6.1.99-1","machine":"x86_64",
        "processor":"Test CPU @ 3.00GHz","runtime_version":"libstdc++ 12, Qt 6.4.2","$screen_width":1920,
        "$screen_height":1080,"$country_code":"CA","$city":"Montreal","$region":"Quebec",
        "$timezone":"America/Toronto","isp":"Le Groupe Videotron Ltee","ip":"24.48.0.1"}})");
    // ordered_json compares objects key by key in order, so this also checks the order of the keys.
    EXPECT_EQ(events[0], expected_mixpanel) << events[0].dump(1);

    const auto posts = ga4_.requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].path, "/mp/collect");
    EXPECT_EQ(posts[0].query.at("measurement_id"), MEASUREMENT_ID);
    EXPECT_EQ(posts[0].query.at("api_secret"), API_SECRET);
    EXPECT_EQ(posts[0].headers.at("content-type"), "application/json");
    // The same event in GA4's form: the dollar sign is gone from the names ("$os" becomes "os"),
    // the id moves out of the parameters to the top level, and the token and the insert id are
    // absent.
    const json expected_ga4 = json::parse(R"({"client_id":"5b1d2c3e-4f50-4a61-8b72-9c8d7e6f5a4b",
        "user_id":"5b1d2c3e-4f50-4a61-8b72-9c8d7e6f5a4b","events":[{"name":"dictation_button_clicked","params":{
        "state":"start","timestamp":"2024-03-05T14:07:09.123456","os":"Linux","os_release":"6.1.0-99-amd64",
        "os_version":"#1 SMP Debian 6.1.99-1","machine":"x86_64","processor":"Test CPU @ 3.00GHz",
        "runtime_version":"libstdc++ 12, Qt 6.4.2","screen_width":1920,"screen_height":1080,"country_code":"CA",
        "city":"Montreal","region":"Quebec","timezone":"America/Toronto","isp":"Le Groupe Videotron Ltee",
        "ip":"24.48.0.1"}}]})");
    EXPECT_EQ(json::parse(posts[0].body), expected_ga4) << posts[0].body;

    // The start line belongs to Mixpanel alone, whereas the "sent" line is written once for each
    // sink.
    EXPECT_TRUE(log_has("[Analytics] Mixpanel initialized"));
    EXPECT_TRUE(log_has("[Analytics] Mixpanel event sent: dictation_button_clicked"));
    EXPECT_TRUE(log_has("[Analytics] GA4 event sent: dictation_button_clicked"));
}

// Calls each tracking method once and compares the start of its key list. For a word count of 7
// that is token, distinct_id, time, $insert_id, word_count, timestamp.
TEST_F(AnalyticsTest, EachTrackMethodSendsItsEventNameAndOwnPropertiesFirst) {
    struct Row {
        const char* event;
        std::function<void(Analytics&)> track;
        const char* own_properties;
    };
    const std::vector<Row> rows = {
        {"download_complete", [](Analytics& a) { a.track_download_complete(); }, "{}"},
        {"first_dictation_complete", [](Analytics& a) { a.track_first_dictation_complete(7); }, R"({"word_count":7})"},
        {"dictation_button_clicked", [](Analytics& a) { a.track_dictation_button_clicked("stop"); },
         R"({"state":"stop"})"},
        {"dictation_hotkey_pressed", [](Analytics& a) { a.track_dictation_hotkey_pressed(); }, "{}"},
        {"open_ai_notes_clicked", [](Analytics& a) { a.track_open_ai_notes_clicked(); }, "{}"},
        {"writing_mode_toggled", [](Analytics& a) { a.track_writing_mode_toggled("disabled"); },
         R"({"state":"disabled"})"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].event);
        {
            // Every row gets its own database, so no row finds a once-only flag that another has
            // set.
            Analytics analytics(known_client("row" + std::to_string(i) + ".db"));
            rows[i].track(analytics);
        }
        const json own = json::parse(rows[i].own_properties);
        // The server keeps the earlier rows' requests and each row adds one event, so row i finds
        // its own at index i; at() throws if it did not arrive.
        const json event = mixpanel_events().at(i);
        EXPECT_EQ(event["event"], rows[i].event);
        // After token, distinct_id, time and $insert_id come the event's own keys, then "timestamp".
        const std::vector<std::string> keys = keys_of(event["properties"]);
        std::vector<std::string> expected_keys = {"token", "distinct_id", "time", "$insert_id"};
        for (const auto& [name, value] : own.items()) {
            expected_keys.push_back(name);
            EXPECT_EQ(event["properties"][name], value);
        }
        expected_keys.push_back("timestamp");
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + expected_keys.size()), expected_keys);

        const json body = ga4_bodies().at(i);
        EXPECT_EQ(body["events"][0]["name"], rows[i].event);
        for (const auto& [name, value] : own.items())
            EXPECT_EQ(body["events"][0]["params"][name], value);
    }
}

// A common key that the event already holds takes over the value but not the position, so the
// event's "timestamp" stays ahead of "own" while its text is replaced.
TEST_F(AnalyticsTest, CommonKeysReplaceEventKeysOfTheSameNameWhereTheyStand) {
    {
        Analytics analytics(known_client());
        analytics.track_event("custom", {{"timestamp", "mine"}, {"own", "kept"}, {"$os", "TempleOS"}});
    }
    const json properties = mixpanel_events().at(0)["properties"];
    const std::vector<std::string> keys = keys_of(properties);
    // Skips token, distinct_id, time and $insert_id at places 0 to 3. The caller's three keys
    // stand at 4 to 6, and os_release, the first system key that was not there already, is added
    // at 7.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.begin() + 8),
              (std::vector<std::string>{"timestamp", "own", "$os", "os_release"}));
    EXPECT_EQ(properties["timestamp"], "2024-03-05T14:07:09.123456");
    EXPECT_EQ(properties["$os"], "Linux");
    // A string literal must stay a string, not turn into a boolean on its way into the property.
    EXPECT_EQ(properties["own"], "kept");
}

// With no microseconds left over, the text ends at the seconds and carries no ".000000".
TEST_F(AnalyticsTest, TimestampLeavesTheFractionOutAtAnExactSecond) {
    clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(1709647629)));
    {
        Analytics analytics(known_client());
        analytics.track_dictation_hotkey_pressed();
    }
    EXPECT_EQ(mixpanel_events().at(0)["properties"]["timestamp"], "2024-03-05T14:07:09");
}

// --- Which sinks are on ----------------------------------------------------------------------------------------

TEST_F(AnalyticsTest, PlaceholdersAndUnsetValuesTurnEachSinkOff) {
    // One row for each way of being switched off: the placeholder text and the empty value, for
    // either sink, while the other sink must stay on.
    struct Row {
        const char* label;
        const char* token;
        const char* measurement_id;
        bool mixpanel;
        bool ga4;
    };
    const Row rows[] = {
        {"token placeholder", "YOUR_MIXPANEL_TOKEN", MEASUREMENT_ID, false, true},
        {"token unset", "", MEASUREMENT_ID, false, true},
        {"measurement id placeholder", TOKEN, "G-XXXXXXXXXX", true, false},
        {"measurement id unset", TOKEN, "", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Servers of the row's own, so the counts start at zero. They are declared outside the
        // block below and therefore outlive the Analytics that sends to them.
        const FakeHttpServer mixpanel;
        const FakeHttpServer ga4;
        AnalyticsParts s = known_client(std::string(row.label) + ".db");
        s.mixpanel_token = row.token;
        s.ga4_measurement_id = row.measurement_id;
        s.mixpanel_url = mixpanel.base_url();
        s.ga4_url = ga4.base_url();
        {
            Analytics analytics(std::move(s));
            EXPECT_EQ(analytics.mixpanel_enabled(), row.mixpanel);
            EXPECT_EQ(analytics.ga4_enabled(), row.ga4);
            analytics.track_open_ai_notes_clicked();
        }
        EXPECT_EQ(mixpanel.requests().size(), row.mixpanel ? 1u : 0u);
        EXPECT_EQ(ga4.requests().size(), row.ga4 ? 1u : 0u);
    }
    // One lookup per instance while a sink is on.
    EXPECT_EQ(geo_.requests().size(), std::size(rows));
    for (const auto& request : geo_.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/json/");
        EXPECT_TRUE(request.body.empty());
    }
}

// All three addresses lead to one counting listener, so even a connection on which nothing was
// sent would show.
TEST_F(AnalyticsTest, WithBothSinksOffNoConnectionIsMadeAtAllNotEvenTheLookup) {
    const ConnectionCounter everything;
    for (const auto& [token, measurement_id] : {std::pair{"", ""}, std::pair{"YOUR_MIXPANEL_TOKEN", "G-XXXXXXXXXX"}}) {
        // The two passes use different databases, "off.db" and one named after the placeholder, so
        // the flag checked below is set by the pass itself.
        AnalyticsParts s = setup(std::string("off") + token + ".db");
        s.mixpanel_token = token;
        s.ga4_measurement_id = measurement_id;
        s.mixpanel_url = s.ga4_url = s.geo_url = everything.base_url();
        // Taken before the parts are moved away; the reference stays good because the fixture owns
        // the database.
        Database& db = *s.database;
        Analytics analytics(std::move(s));
        analytics.track_download_complete();
        analytics.track_first_dictation_complete(3);
        analytics.track_dictation_button_clicked("start");
        analytics.track_writing_mode_toggled("enabled");
        // The count can only be trusted once the sending has ended, and the flag is read here too
        // while the object is still alive.
        analytics.wait_for_senders();
        // The events were still handed to sending: the once-only flags are set.
        EXPECT_EQ(db.get_config("event_download_complete"), "true");
    }
    // A connection that was begun would have reached the backlog by now; give the accept loop a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(everything.count(), 0);
    EXPECT_FALSE(log_has("event sent"));
    EXPECT_FALSE(log_has("Mixpanel initialized"));
}

// An address with a scheme other than a web one fails while the Mixpanel sink is being made. That
// failure is logged and leaves just this sink off.
TEST_F(AnalyticsTest, AMixpanelAddressThatIsNotAWebAddressLeavesGa4Working) {
    AnalyticsParts s = known_client();
    s.mixpanel_url = "ftp://example.invalid";
    {
        Analytics analytics(std::move(s));
        EXPECT_FALSE(analytics.mixpanel_enabled());
        analytics.track_dictation_hotkey_pressed();
    }
    EXPECT_TRUE(log_has("Failed to initialize Mixpanel: "));
    EXPECT_FALSE(log_has("Mixpanel initialized"));
    EXPECT_EQ(ga4_.requests().size(), 1u);
}

// --- Once-only events ------------------------------------------------------------------------------------------

TEST_F(AnalyticsTest, DownloadCompleteGoesOncePerDatabaseFileAndAgainWithAFreshOne) {
    {
        // The second call in this run must be stopped by the flag the first one set; the next
        // block then shows that the flag also holds for a new Analytics object.
        Analytics first_run(setup("ozmi.db"));
        first_run.track_download_complete();
        first_run.track_download_complete();
    }
    // Opens the file through a second Database instead of the fixture's, so this proves the flag
    // reached the file.
    EXPECT_EQ(Database((dir_ / "ozmi.db").string()).get_config("event_download_complete"), "true");
    {
        Analytics second_run(setup("ozmi.db"));
        second_run.track_download_complete();
    }
    EXPECT_EQ(mixpanel_event_names(), std::vector<std::string>{"download_complete"});
    {
        Analytics fresh_file(setup("fresh.db"));
        fresh_file.track_download_complete();
    }
    // The fake server remembers the first event, so the total is two although the fresh database
    // sent only one.
    EXPECT_EQ(mixpanel_event_names(), (std::vector<std::string>{"download_complete", "download_complete"}));
    EXPECT_EQ(ga4_.requests().size(), 2u);
}

// The flag is set by the first call, so the counts 9 and 2 are dropped, not added up or sent as
// corrections.
TEST_F(AnalyticsTest, FirstDictationCompleteCarriesTheFirstUtterancesWordCountOnly) {
    {
        Analytics first_run(setup());
        first_run.track_first_dictation_complete(4);
        first_run.track_first_dictation_complete(9);
    }
    {
        Analytics second_run(setup());
        second_run.track_first_dictation_complete(2);
    }
    const auto events = mixpanel_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "first_dictation_complete");
    EXPECT_EQ(events[0]["properties"]["word_count"], 4);
    EXPECT_EQ(ga4_bodies().at(0)["events"][0]["params"]["word_count"], 4);
}

// A stored empty text is treated like a missing flag, so the event still goes out. Events without
// a once-only flag go out on each call.
TEST_F(AnalyticsTest, AnEmptyFlagCountsAsUnsetAndOtherEventsRepeat) {
    database("ozmi.db")->set_config("event_download_complete", "");
    {
        Analytics analytics(setup());
        analytics.track_download_complete();
        analytics.track_open_ai_notes_clicked();
        analytics.track_open_ai_notes_clicked();
    }
    auto names = mixpanel_event_names();
    // Sorted first, so the result does not depend on which event reached the server first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"download_complete", "open_ai_notes_clicked", "open_ai_notes_clicked"}));
}

// --- Client id -------------------------------------------------------------------------------------------------

const std::regex UUID4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// With neither a stored id nor an old file, an id is made and stored. It is there as soon as the
// object exists, before an event is raised.
TEST_F(AnalyticsTest, ANewClientIdIsAStoredUuidThatLaterRunsKeep) {
    std::string first_id;
    {
        Analytics first_run(setup());
        first_id = first_run.client_id();
        EXPECT_EQ(first_run.user_id(), first_id);
        first_run.track_dictation_hotkey_pressed();
    }
    // Besides the shape, the pattern asks for lower-case hex, the version digit 4 and a variant
    // digit of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(first_id, UUID4)) << first_id;
    EXPECT_EQ(database("ozmi.db")->get_config("analytics_client_id"), first_id);
    {
        Analytics second_run(setup());
        EXPECT_EQ(second_run.client_id(), first_id);
        second_run.track_dictation_hotkey_pressed();
    }
    for (const json& event : mixpanel_events())
        EXPECT_EQ(event["properties"]["distinct_id"], first_id);
    for (const json& body : ga4_bodies()) {
        EXPECT_EQ(body["client_id"], first_id);
        EXPECT_EQ(body["user_id"], first_id);
    }

    // Another database name stands for another installation; the program folder holds no id file,
    // so nothing links the two ids.
    const Analytics other_installation(setup("other.db"));
    EXPECT_TRUE(std::regex_match(other_installation.client_id(), UUID4));
    EXPECT_NE(other_installation.client_id(), first_id);
}

// Covers the order in which sources are asked: the store first, then client_id.txt with
// surrounding white space removed, and a new UUID when nothing remains.
TEST_F(AnalyticsTest, TheLegacyClientIdFileIsTrimmedStoredAndThenTheStoreWins) {
    struct Row {
        const char* label;
        const char* file_text;
        const char* expected; // nullptr: a new UUID
    };
    const Row rows[] = {
        {"trailing line break", "legacy-id-42\n", "legacy-id-42"},
        {"blanks and CRLF", "  legacy-id-43\r\n", "legacy-id-43"},
        {"blank file", " \n\t\n", nullptr},
        {"empty file", "", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Written before Analytics is made, as the id is settled by then. Each row overwrites what
        // the row before left in the file.
        test::write_file(program_folder() / "client_id.txt", row.file_text);
        const std::string db_name = std::string(row.label) + ".db";
        std::string id;
        {
            const Analytics analytics(setup(db_name));
            id = analytics.client_id();
        }
        if (row.expected)
            EXPECT_EQ(id, row.expected);
        else
            EXPECT_TRUE(std::regex_match(id, UUID4)) << id;
        // The id must be in the store whichever way it was found, or the next run could come to a
        // different one.
        EXPECT_EQ(database(db_name)->get_config("analytics_client_id"), id);

        // The file now disagrees with the store. The second object must still give the stored id,
        // also in the rows where it was a new UUID.
        test::write_file(program_folder() / "client_id.txt", "changed-later\n");
        EXPECT_EQ(Analytics(setup(db_name)).client_id(), id);
    }
}

// A new id lives only in the database; a legacy file that an older build left readable is made private.
TEST_F(AnalyticsTest, TheClientIdIsTheOwnersAloneWhetherNewOrLegacy) {
    // With this mask a file created with the usual 0666 would end up as 0644, so finding 0600
    // shows that the mode is set on purpose and does not come from the environment.
    const test::ScopedUmask mask(022);
    {
        const Analytics analytics(setup("new.db"));
        EXPECT_TRUE(std::regex_match(analytics.client_id(), UUID4));
    }
    EXPECT_EQ(test::file_mode(dir_ / "new.db"), 0600);
    // A new id must not bring the old file into being.
    EXPECT_FALSE(std::filesystem::exists(program_folder() / "client_id.txt"));

    test::write_file(program_folder() / "client_id.txt", "legacy-id-44\n");
    // Sets the readable mode explicitly, so the check below sees it change from 0644 to 0600.
    std::filesystem::permissions(program_folder() / "client_id.txt", static_cast<std::filesystem::perms>(0644));
    {
        const Analytics analytics(setup("legacy.db"));
        EXPECT_EQ(analytics.client_id(), "legacy-id-44");
    }
    EXPECT_EQ(test::file_mode(program_folder() / "client_id.txt"), 0600);
    EXPECT_EQ(test::file_mode(dir_ / "legacy.db"), 0600);
}

// Uses setup and not known_client, which would go through the null database. Events are still
// sent, but nothing can remember the id or the once-only flags.
TEST_F(AnalyticsTest, WithoutAUsableStoreTheIdIsNewEachRunAndOnceOnlyEventsRepeat) {
    // A folder where the database file should be: it cannot be opened.
    std::filesystem::create_directories(dir_ / "blocked.db");
    std::string ids[2];
    for (std::string& id : ids) {
        Analytics analytics(setup("blocked.db"));
        id = analytics.client_id();
        analytics.track_download_complete();
    }
    EXPECT_TRUE(std::regex_match(ids[0], UUID4));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(mixpanel_event_names(), (std::vector<std::string>{"download_complete", "download_complete"}));
}

// --- Geolocation -----------------------------------------------------------------------------------------------

TEST_F(AnalyticsTest, TheGeolocationRecordDecidesWhichLocationKeysEventsCarry) {
    // In rows marked unreachable the answer is left empty, because the address is replaced and the
    // server is not asked.
    struct Row {
        const char* label;
        FakeHttpServer::Response answer;
        bool unreachable;
        const char* expected; // the six keys as they must appear; "{}" for none of them
    };
    const Row rows[] = {
        {"full record",
         {200, "application/json", FULL_GEO_RECORD},
         false,
         R"({"$country_code":"CA","$city":"Montreal","$region":"Quebec","$timezone":"America/Toronto",
             "isp":"Le Groupe Videotron Ltee","ip":"24.48.0.1"})"},
        {"no query",
         {200, "application/json", R"({"countryCode":"DE","city":"Berlin","regionName":"Land Berlin",
             "timezone":"Europe/Berlin","isp":"Example ISP"})"},
         false,
         R"({"$country_code":"DE","$city":"Berlin","$region":"Land Berlin","$timezone":"Europe/Berlin",
             "isp":"Example ISP"})"},
        {"fields missing",
         {200, "application/json", R"({"status":"success","city":null,"query":"203.0.113.9"})"},
         false,
         R"({"$country_code":"Unknown","$city":"Unknown","$region":"Unknown","$timezone":"Unknown",
             "isp":"Unknown","ip":"203.0.113.9"})"},
        {"empty record", {200, "application/json", "{}"}, false, "{}"},
        {"error status", {503, "application/json", FULL_GEO_RECORD}, false, "{}"},
        {"not JSON", {200, "text/html", "<html>busy</html>"}, false, "{}"},
        {"unreachable", {}, true, "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Captures a copy of the row's answer, so the handler does not depend on the loop
        // variable.
        geo_.respond_with([answer = row.answer](const auto&) { return answer; });
        AnalyticsParts s = known_client(std::string(row.label) + ".db");
        if (row.unreachable)
            s.geo_url = closed_url();
        // The number of events from earlier rows is the index of this row's event, since each row
        // sends exactly one.
        const std::size_t before = mixpanel_events().size();
        {
            Analytics analytics(std::move(s));
            analytics.track_dictation_hotkey_pressed();
        }
        const json properties = mixpanel_events().at(before)["properties"];
        // Starts as an empty object and not as null, because null would not compare equal to the
        // "{}" of the rows without a location.
        json location = json::object();
        for (const auto& key : GEO_KEYS)
            if (properties.contains(key))
                location[key] = properties[key];
        // Shows three outcomes: a usable record fills missing or null fields with "Unknown", a
        // missing "query" leaves out just "ip", and an empty, failed or unreadable answer gives no
        // location keys, even when an error status comes with a full record.
        EXPECT_EQ(location, json::parse(row.expected));
        // The location keys close the common block.
        if (!location.empty()) {
            // The last key depends on the record: "ip" when the address is known and "isp" when it
            // is not.
            EXPECT_EQ(keys_of(properties).back(), keys_of(location).back());
        }
    }
}

// The answer is complete but comes after 4.5 seconds, so a missing "$city" can only mean that the
// lookup gave up before. The event itself must still be delivered.
TEST_F(AnalyticsTest, AGeolocationServiceSlowerThanItsTimeOutGivesNoLocation) {
    geo_.respond_with([](const auto&) {
        return FakeHttpServer::Response(200, "application/json", FULL_GEO_RECORD, std::chrono::milliseconds(4500));
    });
    {
        Analytics analytics(known_client());
        analytics.track_dictation_hotkey_pressed();
    }
    EXPECT_FALSE(mixpanel_events().at(0)["properties"].contains("$city"));
    EXPECT_TRUE(log_has("[Analytics] Mixpanel event sent: dictation_hotkey_pressed"));
}

// --- Delivery outcomes -----------------------------------------------------------------------------------------

TEST_F(AnalyticsTest, EachDeliveryLogsItsOwnOutcomeAndAFailureDoesNotStopTheOther) {
    using Response = FakeHttpServer::Response;
    // Only lines that must appear are listed; the lines that must not appear are checked once
    // after the loop.
    struct Row {
        const char* label;
        Response mixpanel;
        Response ga4;
        bool ga4_unreachable;
        std::vector<std::string> expected_lines;
    };
    const std::vector<Row> rows = {
        {"GA4 server error",
         {200, "application/json", R"({"status":1,"error":null})"},
         {500, "text/plain", "oops"},
         false,
         {"[Analytics] Mixpanel event sent: e0", "[Analytics] GA4 event sent: e0"}},
        {"GA4 bad request",
         {200, "application/json", R"({"status":1,"error":null})"},
         {400, "text/plain", ""},
         false,
         {"[Analytics] GA4 event sent: e1"}},
        {"Mixpanel rejects",
         {200, "application/json", R"({"status":0,"error":"token, missing or empty"})"},
         {204, "text/plain", ""},
         false,
         {"Mixpanel error: Mixpanel did not accept the event: token, missing or empty",
          "[Analytics] GA4 event sent: e2"}},
        {"Mixpanel HTTP error",
         {502, "text/html", "<html>bad gateway</html>"},
         {204, "text/plain", ""},
         false,
         {"Mixpanel error: Mixpanel answered HTTP 502", "[Analytics] GA4 event sent: e3"}},
        {"Mixpanel plain 1",
         {200, "text/plain", "1"},
         {204, "text/plain", ""},
         false,
         {"[Analytics] Mixpanel event sent: e4"}},
        {"GA4 unreachable",
         {200, "application/json", R"({"status":1,"error":null})"},
         {},
         true,
         {"[Analytics] Mixpanel event sent: e5", "GA4 error: "}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        // Both handlers are replaced for every row, so no row inherits the answers of the one
        // before.
        mixpanel_.respond_with([answer = row.mixpanel](const auto&) { return answer; });
        ga4_.respond_with([answer = row.ga4](const auto&) { return answer; });
        AnalyticsParts s = known_client();
        if (row.ga4_unreachable)
            s.ga4_url = closed_url();
        {
            Analytics analytics(std::move(s));
            // The log is shared by the rows, so each event has its own name, e0 to e5, which ties
            // a "sent" line to its row.
            analytics.track_event("e" + std::to_string(i));
        }
        // GA4 counts as sent on any of these answers, 500 and 400 included, and fails only when it
        // cannot be reached. Mixpanel needs a good status and an accepting body, either status 1
        // or a plain "1".
        for (const auto& line : row.expected_lines)
            EXPECT_TRUE(log_has(line)) << line;
    }
    EXPECT_FALSE(log_has("GA4 event sent: e5"));
    EXPECT_FALSE(log_has("Mixpanel event sent: e2"));
    EXPECT_FALSE(log_has("Mixpanel event sent: e3"));
}

// Provokes error texts that would naturally hold the values: Mixpanel's answer quotes the request,
// token included, and the GA4 address carries the id and the secret in its query.
TEST_F(AnalyticsTest, NoTokenSecretOrIdReachesTheLogEvenWhenAServiceEchoesIt) {
    mixpanel_.respond_with([](const FakeHttpServer::Request& request) {
        return FakeHttpServer::Response(200, "application/json",
                                        json{{"status", 0}, {"error", "bad request: " + request.body}}.dump());
    });
    {
        AnalyticsParts s = known_client();
        Analytics analytics(std::move(s));
        analytics.track_download_complete();
        analytics.track_event("with ga4 down");
    }
    {
        AnalyticsParts s = known_client();
        // An unreachable address makes the GA4 delivery fail, so that its error line is written
        // and can be searched.
        s.ga4_url = closed_url();
        Analytics analytics(std::move(s));
        analytics.track_dictation_hotkey_pressed();
    }
    const std::string text = log_text();
    // Makes sure both errors were logged at all; otherwise the search for the values would pass on
    // a log without them.
    EXPECT_NE(text.find("Mixpanel error: "), std::string::npos);
    EXPECT_NE(text.find("GA4 error: "), std::string::npos);
    for (const char* secret : {TOKEN, API_SECRET, MEASUREMENT_ID})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The fake GA4 server holds its answer back until the promise is fulfilled, so the test decides
// when the delivery can end.
TEST_F(AnalyticsTest, TrackingReturnsBeforeTheServicesAnswer) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ga4_.respond_with([released](const auto&) {
        released.wait();
        return FakeHttpServer::Response(204, "text/plain", "");
    });
    Analytics analytics(known_client());
    analytics.track_writing_mode_toggled("enabled");
    // The request has arrived but has no answer yet, and the tracking call has already returned;
    // that is what the case is about.
    ASSERT_TRUE(test::wait_until([&] { return ga4_.requests().size() == 1; }));
    EXPECT_FALSE(log_has("GA4 event sent"));
    // Must come before the wait below, which would otherwise sit until the sender's time-out and
    // find a failure in the log.
    release.set_value();
    analytics.wait_for_senders();
    EXPECT_TRUE(log_has("[Analytics] GA4 event sent: writing_mode_toggled"));
}

// --- GA4 naming ------------------------------------------------------------------------------------------------

TEST(Ga4EventName, BlanksAndHyphensBecomeUnderscoresInLowerCaseWithinFortyCharacters) {
    // Each blank or hyphen gives its own underscore, so "A--B  c" becomes "a__b__c" with nothing
    // merged. 45 letters are cut to 40, and an empty name stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {"download_complete", "download_complete"},
        {"Voice Note-Saved", "voice_note_saved"},
        {"A--B  c", "a__b__c"},
        {std::string(45, 'X'), std::string(40, 'x')},
        {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(Analytics::_normalize_ga4_event_name(name), expected) << name;
}

// Only the name inside the GA4 body is changed; the log lines of both sinks keep the name the
// caller gave.
TEST_F(AnalyticsTest, AnEventNameWithBlanksAndHyphensReachesGa4NormalisedAndMixpanelUnchanged) {
    {
        Analytics analytics(known_client());
        analytics.track_event("Voice Note-Saved");
    }
    EXPECT_EQ(mixpanel_event_names(), std::vector<std::string>{"Voice Note-Saved"});
    EXPECT_EQ(ga4_bodies().at(0)["events"][0]["name"], "voice_note_saved");
    EXPECT_TRUE(log_has("[Analytics] Mixpanel event sent: Voice Note-Saved"));
    EXPECT_TRUE(log_has("[Analytics] GA4 event sent: Voice Note-Saved"));
}

// Covers four GA4 limits at once: names of up to 40 characters that begin with a letter, values of
// up to 100 characters, at most 25 parameters, and no parameter whose name comes out empty.
TEST_F(AnalyticsTest, Ga4GetsParameterNamesAndValuesItWillRecordWhileMixpanelGetsThemUnchanged) {
    // 99 ASCII letters and then multi-byte characters: the cut must fall between characters, not inside one.
    const std::string long_value = std::string(99, 'v') + "éééé";
    // Five characters over the limit, so GA4 must get the first 40 and Mixpanel all 45.
    const std::string long_name = std::string(45, 'n');
    // A name that is only "$" has nothing left once the sign is removed, so it must be dropped.
    // With the 30 numbered ones added below, the event's own 34 properties already exceed 25.
    EventProperties properties{{"$weird", "a"}, {long_name, "b"}, {"long", long_value}, {"$", "dropped"}};
    for (int i = 0; i < 30; ++i)
        properties.set("p" + std::to_string(i), i);
    {
        AnalyticsParts s = known_client();
        // Without a lookup answer there are no location keys, so the case does not depend on them.
        s.geo_url = closed_url();
        Analytics analytics(std::move(s));
        analytics.track_event("custom", properties);
    }
    const json params = ga4_bodies().at(0)["events"][0]["params"];
    EXPECT_EQ(params.size(), 25u);
    EXPECT_EQ(params.begin().key(), "weird");
    EXPECT_EQ(params[std::string(40, 'n')], "b");
    // The limit counts characters, not bytes: 99 letters and one "é" are 100 characters but 101
    // bytes in UTF-8. A cut at byte 100 would split that "é" and leave invalid text.
    EXPECT_EQ(params["long"], std::string(99, 'v') + "é");
    EXPECT_FALSE(params.contains(""));
    for (const auto& [name, value] : params.items())
        EXPECT_TRUE(std::regex_match(name, std::regex("^[A-Za-z][A-Za-z0-9_]{0,39}$"))) << name;

    // Mixpanel has no such limits here: the long name, the whole value and the last numbered
    // property, p29, all arrive.
    const json mixpanel = mixpanel_events().at(0)["properties"];
    EXPECT_EQ(mixpanel["$weird"], "a");
    EXPECT_EQ(mixpanel[long_name], "b");
    EXPECT_EQ(mixpanel["long"], long_value);
    EXPECT_EQ(mixpanel["p29"], 29);
    EXPECT_EQ(mixpanel["$os"], "Linux");
}

// --- Screen size -----------------------------------------------------------------------------------------------

// The threaded cases here are named ScreenSize* so that the ThreadSanitizer run picks them.

TEST_F(AnalyticsTest, ScreenSizeKeysFollowWhatTheCacheKnowsAndStayOutWithoutASize) {
    // The sizes are published in the order listed before the event is raised, so the last one
    // decides. A final "no screen" also removes a size known earlier.
    struct Row {
        const char* label;
        std::vector<std::optional<ScreenSize>> published;
        std::optional<ScreenSize> expected;
    };
    const std::vector<Row> rows = {
        // The sending thread gives up waiting and sends without the keys.
        {"never known", {}, std::nullopt},
        {"no screen", {std::nullopt}, std::nullopt},
        {"a size without area", {ScreenSize{1920, 0}}, std::nullopt},
        {"a size", {ScreenSize{2560, 1440}}, ScreenSize{2560, 1440}},
        {"the geometry changed", {ScreenSize{2560, 1440}, ScreenSize{1280, 720}}, ScreenSize{1280, 720}},
        {"the screen went away", {ScreenSize{2560, 1440}, std::nullopt}, std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        // The event used is a once-only one, so each row needs a fresh database.
        AnalyticsParts s = known_client("screen" + std::to_string(i) + ".db");
        // Bounds the row in which nothing is published; there the sender waits these 50 ms and
        // then goes on without a size.
        s.screen_size_wait = std::chrono::milliseconds(50);
        {
            Analytics analytics(std::move(s));
            for (const auto& size : row.published)
                analytics.screen_size().publish(size);
            analytics.track_download_complete();
        }
        // Each row sends one event and its object has ended, so the newest event is this row's.
        const json event = mixpanel_events().back();
        ASSERT_EQ(event["event"], "download_complete");
        const json& properties = event["properties"];
        // Both keys come or neither does; a size with zero height counts as none and does not send
        // its width alone.
        EXPECT_EQ(properties.contains("$screen_width"), row.expected.has_value()) << properties.dump();
        EXPECT_EQ(properties.contains("$screen_height"), row.expected.has_value()) << properties.dump();
        if (row.expected) {
            EXPECT_EQ(properties["$screen_width"], row.expected->width);
            EXPECT_EQ(properties["$screen_height"], row.expected->height);
        }
        // Without the size the event still goes out whole: its location keys follow the system keys directly.
        const std::vector<std::string> keys = keys_of(properties);
        const auto runtime = std::find(keys.begin(), keys.end(), "runtime_version");
        ASSERT_NE(runtime, keys.end());
        EXPECT_EQ(*(runtime + 1), row.expected ? "$screen_width" : "$country_code");
    }
}

// The event is raised while no size is known, so its sender has to wait for one, and publishing
// from another thread must wake it.
TEST_F(AnalyticsTest, ScreenSizeAnEventRaisedBeforeTheSizeIsKnownCarriesItOnceTheGuiThreadPublishes) {
    AnalyticsParts s = known_client();
    // Far longer than the test takes: the size must arrive by being published, not by the wait running out.
    s.screen_size_wait = std::chrono::minutes(5);
    // Taken before the move, as the parts hold the only other copy of the pointer in this test.
    Database& db = *s.database;
    Analytics analytics(std::move(s));

    analytics.track_download_complete();
    // The caller did not wait for the size: the event is already handed over and its flag stored.
    EXPECT_EQ(db.get_config("event_download_complete"), "true");
    // The event keeps the moment it was raised, not the moment its size became known.
    clock_.set(FIXED_TIME + std::chrono::seconds(3));

    // Joining shows only that the size was published. The wait for the senders after it is what
    // makes the request safe to read.
    std::thread gui([&] { analytics.screen_size().publish(ScreenSize{1366, 768}); });
    gui.join();
    analytics.wait_for_senders();

    // The clock has moved on by three seconds, so a time taken at sending would read 14:07:12
    // instead of 14:07:09.
    const json properties = mixpanel_events().at(0)["properties"];
    EXPECT_EQ(properties["timestamp"], "2024-03-05T14:07:09.123456");
    EXPECT_EQ(properties["$screen_width"], 1366);
    EXPECT_EQ(properties["$screen_height"], 768);
    // The size stands where it always does, between the system keys and the location keys.
    const std::vector<std::string> keys = keys_of(properties);
    const auto width = std::find(keys.begin(), keys.end(), "$screen_width");
    ASSERT_NE(width, keys.end());
    // The waiting must not change the layout: the size is put in its usual place and not added at
    // the end.
    EXPECT_EQ(*(width - 1), "runtime_version");
    EXPECT_EQ(*(width + 1), "$screen_height");
    EXPECT_EQ(*(width + 2), "$country_code");
    EXPECT_EQ(ga4_bodies().at(0)["events"][0]["params"]["screen_width"], 1366);
}

// Looks for torn sizes: one thread keeps replacing the size while another raises events, and each
// event must carry a pair that was published together.
TEST_F(AnalyticsTest, ScreenSizeEventsRaisedOnOtherThreadsCarryAWholeSizeWhileTheGuiThreadUpdatesIt) {
    // One first dictation and 19 further events.
    constexpr int EVENTS = 20;
    AnalyticsParts s = known_client();
    s.screen_size_wait = std::chrono::minutes(5);
    Analytics analytics(std::move(s));
    // Every published size has height = width - 1000, so a width and a height from different sizes show.
    analytics.screen_size().publish(ScreenSize{1920, 920});

    std::atomic<bool> stop{false};
    // Widths run from 1920 to 2559 and heights from 920 to 1559, always 1000 apart: step 700 gives
    // 700 % 640 = 60, so 1980 by 980.
    std::thread gui([&] {
        for (int i = 0; !stop; ++i)
            analytics.screen_size().publish(ScreenSize{1920 + i % 640, 920 + i % 640});
    });
    // As the speech-event thread does: the first dictation, then other events from the same thread.
    std::thread speech_events([&] {
        analytics.track_first_dictation_complete(3);
        for (int i = 1; i < EVENTS; ++i)
            analytics.track_event("from_another_thread");
    });
    // The raising thread is joined before the other is told to stop, so the size keeps changing
    // for as long as events are being raised.
    speech_events.join();
    stop = true;
    gui.join();
    analytics.wait_for_senders();

    const auto events = mixpanel_events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(EVENTS));
    // The order of arrival is left open, so the first dictation is counted and not looked for at
    // the front.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const json& event) { return event["event"] == "first_dictation_complete"; }),
              1);
    for (const json& event : events) {
        const json& properties = event["properties"];
        ASSERT_TRUE(properties.contains("$screen_width")) << properties.dump();
        const int width = properties["$screen_width"];
        EXPECT_GE(width, 1920);
        // A width and a height taken from two different updates would break the difference of
        // 1000.
        EXPECT_EQ(properties["$screen_height"], width - 1000);
    }
}

// --- The machine -----------------------------------------------------------------------------------------------

TEST(SystemInfo, TheRealMachineAnswersItsNameArchitectureAndRuntime) {
    // Asks the machine the test runs on, so only properties that hold on any supported system are
    // checked: a known system name, texts that are not empty, and a Qt 6 version in the runtime
    // text. The processor text is not checked.
    const SystemInfo info = current_system_info();
    EXPECT_TRUE(info.os_name == "Linux" || info.os_name == "Darwin" || info.os_name == "Windows") << info.os_name;
    EXPECT_FALSE(info.os_release.empty());
    EXPECT_FALSE(info.os_version.empty());
    EXPECT_FALSE(info.machine.empty());
    EXPECT_NE(info.runtime_version.find("Qt 6."), std::string::npos) << info.runtime_version;
}

} // namespace
} // namespace ozmi
