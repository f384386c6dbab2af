#include "analytics/analytics.h"
#include "base/console.h"
#include "base/text.h"

#include "analytics/ga4_params.h"
#include "analytics/mixpanel_client.h"
#include "analytics/properties_json.h"
#include "analytics/url_text.h"
#include "analytics/uuid.h"
#include "net/http_client.h"
#include "base/private_file.h"
#include "base/config.h"
#include "base/logger.h"
#include "base/settings.h"
#include "store/database.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ozmi {

namespace {

constexpr std::string_view CLIENT_ID_KEY = "analytics_client_id";
constexpr std::string_view DOWNLOAD_COMPLETE_FLAG = "event_download_complete";
constexpr std::string_view FIRST_DICTATION_FLAG = "event_first_dictation_complete";
constexpr std::string_view LEGACY_CLIENT_ID_FILE = "client_id.txt";
constexpr std::string_view UNKNOWN = "Unknown";

// Start-up waits for the lookup, so it gets a short leash.
constexpr std::chrono::milliseconds GEO_TIMEOUT{3000};
// The process's exit waits for the senders; this bounds that wait.
constexpr std::chrono::milliseconds GA4_TIMEOUT{5000};

bool is_set(const std::string& value, std::string_view placeholder) {
    return !value.empty() && value != placeholder;
}

std::string read_legacy_client_id(const std::filesystem::path& folder) {
    if (folder.empty())
        return {};
    try {
        const std::filesystem::path path = folder / LEGACY_CLIENT_ID_FILE;
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            return {};
        // An older build left it readable by everyone; the id ties every event to this installation.
        private_file::tighten(path);
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return {};
        std::ostringstream text;
        text << in.rdbuf();
        return std::string(trim_ascii(text.str()));
    } catch (...) {
        // An unreadable legacy file only means a new id; it is no reason to fail set-up.
        return {};
    }
}

// "YYYY-MM-DDTHH:MM:SS.ffffff" in local time; the fraction is left out at an exact second.
std::string iso_local_time(std::chrono::system_clock::time_point when) {
    std::string text = local_time_text_micro(when);
    if (const auto space = text.find(' '); space != std::string::npos)
        text[space] = 'T';
    return text;
}

// A record field as a property value: "Unknown" when it is missing or null.
PropertyValue geo_field(const nlohmann::ordered_json& record, const char* field) {
    const auto found = record.find(field);
    if (found == record.end() || found->is_null())
        return std::string(UNKNOWN);
    return json_to_property(*found);
}

} // namespace

AnalyticsParts AnalyticsParts::from_settings(const Settings& settings, Database& database) {
    AnalyticsParts setup;
    setup.database = &database;
    setup.mixpanel_token = settings.mixpanel_token;
    setup.ga4_measurement_id = settings.ga4_measurement_id;
    setup.ga4_api_secret = settings.ga4_api_secret;
    setup.mixpanel_url = settings.mixpanel_url;
    setup.ga4_url = settings.ga4_url;
    setup.geo_url = settings.geo_url;
    setup.program_folder = LogPlacement::current().executable.parent_path();
    return setup;
}

Analytics::Analytics(AnalyticsParts parts) : setup_(std::move(parts)), database_(setup_.database) {
    _initialize_mixpanel();
    ga4_enabled_ = is_set(setup_.ga4_measurement_id, GA4_MEASUREMENT_ID_PLACEHOLDER);
    client_id_ = _get_or_create_client_id();
    user_id_ = client_id_;
    // The record only feeds event properties: with both services off the program must send nothing anywhere
    // and start-up must not wait for an answer nobody needs.
    if (mixpanel_ || ga4_enabled_)
        _get_geo_info();
}

Analytics::~Analytics() {
    wait_for_senders();
}

void Analytics::_initialize_mixpanel() {
    if (!is_set(setup_.mixpanel_token, MIXPANEL_TOKEN_PLACEHOLDER))
        return;
    try {
        mixpanel_ = std::make_unique<MixpanelClient>(setup_.mixpanel_token, setup_.mixpanel_url, *setup_.clock);
        print_line("[Analytics] Mixpanel initialized");
    } catch (const std::exception& error) {
        print_line(std::string("Failed to initialize Mixpanel: ") + error.what());
    }
}

std::string Analytics::_get_or_create_client_id() {
    if (database_) {
        if (auto stored = database_->get_config(CLIENT_ID_KEY); stored && !stored->empty())
            return *stored;
    }
    std::string id = read_legacy_client_id(setup_.program_folder);
    if (id.empty())
        id = new_uuid4();
    if (database_)
        database_->set_config(CLIENT_ID_KEY, id);
    return id;
}

void Analytics::_get_geo_info() {
    net::HttpRequest request;
    request.url = join_url(setup_.geo_url, "json/");
    request.connect_timeout = GEO_TIMEOUT;
    request.total_timeout = GEO_TIMEOUT;
    nlohmann::ordered_json record;
    try {
        const net::HttpResponse response = net::perform(request);
        if (response.status != 200)
            return;
        record = nlohmann::ordered_json::parse(response.body, nullptr, false);
    } catch (const std::exception&) {
        // No location is a normal outcome (offline, blocked, slow); events simply go without it.
        return;
    }
    if (!record.is_object() || record.empty())
        return;
    geo_info_.set("$country_code", geo_field(record, "countryCode"));
    geo_info_.set("$city", geo_field(record, "city"));
    geo_info_.set("$region", geo_field(record, "regionName"));
    geo_info_.set("$timezone", geo_field(record, "timezone"));
    geo_info_.set("isp", geo_field(record, "isp"));
    if (const auto query = record.find("query"); query != record.end() && !query->is_null())
        geo_info_.set("ip", json_to_property(*query));
}

void Analytics::track_download_complete() {
    _track_once(DOWNLOAD_COMPLETE_FLAG, "download_complete", {});
}

void Analytics::track_first_dictation_complete(int word_count) {
    _track_once(FIRST_DICTATION_FLAG, "first_dictation_complete", {{"word_count", std::int64_t{word_count}}});
}

void Analytics::track_dictation_button_clicked(std::string_view state) {
    track_event("dictation_button_clicked", {{"state", std::string(state)}});
}

void Analytics::track_dictation_hotkey_pressed() {
    track_event("dictation_hotkey_pressed");
}

void Analytics::track_open_ai_notes_clicked() {
    track_event("open_ai_notes_clicked");
}

void Analytics::track_writing_mode_toggled(std::string_view state) {
    track_event("writing_mode_toggled", {{"state", std::string(state)}});
}

void Analytics::_track_once(std::string_view flag_key, std::string_view event_name, EventProperties properties) {
    // Two threads reaching the trigger together must not both find the flag unset.
    std::lock_guard lock(once_mutex_);
    if (database_) {
        if (const auto flag = database_->get_config(flag_key); flag && !flag->empty())
            return;
    }
    track_event(event_name, std::move(properties));
    if (database_)
        database_->set_config(flag_key, "true");
}

void Analytics::_add_time_and_system(EventProperties& properties) const {
    properties.set("timestamp", iso_local_time(setup_.clock->now()));
    const SystemInfo system = setup_.system_info ? setup_.system_info() : SystemInfo{};
    properties.set("$os", system.os_name);
    properties.set("os_release", system.os_release);
    properties.set("os_version", system.os_version);
    properties.set("machine", system.machine);
    properties.set("processor", system.processor);
    properties.set("runtime_version", system.runtime_version);
}

void Analytics::_add_screen_and_location(EventProperties& properties, const std::optional<ScreenSize>& size) const {
    if (size) {
        properties.set("$screen_width", size->width);
        properties.set("$screen_height", size->height);
    }
    for (const auto& [key, value] : geo_info_)
        properties.set(key, value);
}

void Analytics::track_event(std::string_view event_name, EventProperties properties) {
    try {
        _add_time_and_system(properties);
        // Only the GUI thread may ask the windowing system, and start-up raises "download_complete" before the
        // application object exists. Such an early event's sending thread waits a little for the GUI thread's first
        // look at the screen, so that the event still carries the size; the caller itself never waits.
        const ScreenSizeAnswer screen = screen_size_.answer();
        if (screen.known)
            _add_screen_and_location(properties, screen.size);
        _reap_finished_senders();
        std::lock_guard lock(senders_mutex_);
        Sender& sender = senders_.emplace_back();
        try {
            sender.thread = std::thread([this, &sender, name = std::string(event_name),
                                         properties = std::move(properties), complete = screen.known]() mutable {
                if (!complete)
                    _add_screen_and_location(properties, screen_size_.wait_for_answer(setup_.screen_size_wait).size);
                _send_event(name, properties);
                sender.done = true;
            });
        } catch (...) {
            senders_.pop_back();
            throw;
        }
    } catch (const std::exception& error) {
        // Usage reporting must never disturb the feature that raised the event.
        print_line(std::string("[Analytics] Event not sent: ") + error.what());
    }
}

void Analytics::_reap_finished_senders() {
    std::list<Sender> finished;
    {
        std::lock_guard lock(senders_mutex_);
        for (auto it = senders_.begin(); it != senders_.end();) {
            const auto next = std::next(it);
            if (it->done)
                finished.splice(finished.end(), senders_, it);
            it = next;
        }
    }
    for (Sender& sender : finished)
        sender.thread.join();
}

void Analytics::wait_for_senders() {
    std::list<Sender> running;
    {
        std::lock_guard lock(senders_mutex_);
        running.splice(running.end(), senders_);
    }
    for (Sender& sender : running)
        if (sender.thread.joinable())
            sender.thread.join();
}

std::string Analytics::_normalize_ga4_event_name(std::string_view name) {
    std::string normalized;
    normalized.reserve(name.size());
    for (const char c : name) {
        if (c == ' ' || c == '\t' || c == '-')
            normalized += '_';
        else
            normalized += lower_ascii(c);
    }
    return cut_to_characters(normalized, GA4_MAX_NAME_LENGTH);
}

void Analytics::_send_event(const std::string& event_name, const EventProperties& properties) {
    if (mixpanel_) {
        try {
            mixpanel_->track(user_id_, event_name, properties);
            print_line("[Analytics] Mixpanel event sent: " + event_name);
        } catch (const std::exception& error) {
            print_line(std::string("Mixpanel error: ") + error.what());
        }
    }

    if (!ga4_enabled_)
        return;
    try {
        const nlohmann::ordered_json body = {
            {"client_id", client_id_},
            {"user_id", user_id_},
            {"events", nlohmann::ordered_json::array({nlohmann::ordered_json{
                           {"name", _normalize_ga4_event_name(event_name)},
                           {"params", ga4_params(properties)},
                       }})},
        };
        net::HttpRequest request;
        request.method = "POST";
        // The secret rides in the query by the protocol's design, which is why no address is ever logged.
        request.url = join_url(setup_.ga4_url, "mp/collect") +
                      "?measurement_id=" + percent_encode(setup_.ga4_measurement_id) +
                      "&api_secret=" + percent_encode(setup_.ga4_api_secret);
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body.dump();
        request.connect_timeout = GA4_TIMEOUT;
        request.total_timeout = GA4_TIMEOUT;
        // GA4 answers 2xx even to data it drops, so its status says nothing worth acting on.
        net::perform(request);
        print_line("[Analytics] GA4 event sent: " + event_name);
    } catch (const std::exception& error) {
        print_line(std::string("GA4 error: ") + error.what());
    }
}

} // namespace ozmi
