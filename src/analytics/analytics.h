#pragma once

#include "analytics/event_properties.h"
#include "analytics/screen_size_cache.h"
#include "analytics/system_info.h"
#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ozmi {

class Database;
class MixpanelClient;
struct Settings;

// Everything Analytics is built from. The program fills it from its settings (from_settings); tests point it at
// their own database, folder, clock and fake services.
struct AnalyticsParts {
    std::string mixpanel_token;
    std::string ga4_measurement_id;
    std::string ga4_api_secret;
    std::string mixpanel_url = "https://api.mixpanel.com";
    std::string ga4_url = "https://www.google-analytics.com";
    std::string geo_url = "http://ip-api.com";
    // Keeps the client id and the flags of the once-only events; outlives the Analytics. Without one the client id
    // is new for each run and the once-only events go out again next time.
    Database* database = nullptr;
    // Where the legacy "client_id.txt" is looked for; empty: nowhere.
    std::filesystem::path program_folder;
    const Clock* clock = &Clock::system();
    std::function<SystemInfo()> system_info = current_system_info;
    // How long the sending thread of an event raised before the screen size is first known waits for it. Start-up
    // raises "download_complete" just before the application object exists, which takes far less than this.
    std::chrono::milliseconds screen_size_wait{2000};

    // The analytics settings, the program's database and the executable's folder.
    static AnalyticsParts from_settings(const Settings& settings, Database& database);
};

// Reports usage events to Mixpanel and GA4. Each event is sent on its own thread, attempted once; no failure of
// sending ever reaches the caller, and every method returns without waiting for the services.
class Analytics {
public:
    static constexpr std::string_view MIXPANEL_TOKEN_PLACEHOLDER = "YOUR_MIXPANEL_TOKEN";
    static constexpr std::string_view GA4_MEASUREMENT_ID_PLACEHOLDER = "G-XXXXXXXXXX";

    // Sets up the Mixpanel client, the client id and the geolocation, for which it may wait up to three seconds.
    explicit Analytics(AnalyticsParts parts);
    // Waits for the sending threads still running.
    ~Analytics();
    Analytics(const Analytics&) = delete;
    Analytics& operator=(const Analytics&) = delete;

    // The screen size that events carry. The GUI thread publishes into it; events read it on any thread.
    ScreenSizeCache& screen_size() { return screen_size_; }

    // Once per database file.
    void track_download_complete();
    // Once per database file, with the word count of the first stored utterance.
    void track_first_dictation_complete(int word_count);
    // {state}: "start" when listening is off, "stop" when it is on.
    void track_dictation_button_clicked(std::string_view state);
    void track_dictation_hotkey_pressed();
    void track_open_ai_notes_clicked();
    // {state}: the new mode, "enabled" or "disabled".
    void track_writing_mode_toggled(std::string_view state);

    // Adds the common properties (replacing event keys of the same name) and hands the event to a new sending
    // thread. Before the screen size is first known, that thread waits up to screen_size_wait for it.
    void track_event(std::string_view event_name, EventProperties properties = {});

    // Returns once every sending thread started so far has ended (each is bounded by its time-outs).
    void wait_for_senders();

    const std::string& client_id() const { return client_id_; }
    const std::string& user_id() const { return user_id_; }
    bool mixpanel_enabled() const { return mixpanel_ != nullptr; }
    bool ga4_enabled() const { return ga4_enabled_; }

    // Blanks and "-" become "_", then the whole name is lower case, cut to GA4's 40 characters.
    static std::string _normalize_ga4_event_name(std::string_view name);

    // Delivers one event to Mixpanel, then to GA4, and writes the outcome of each to the log.
    void _send_event(const std::string& event_name, const EventProperties& properties);

private:
    struct Sender {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void _initialize_mixpanel();
    std::string _get_or_create_client_id();
    void _get_geo_info();
    void _track_once(std::string_view flag_key, std::string_view event_name, EventProperties properties);
    // The first part of the common block: "timestamp" and the system keys.
    void _add_time_and_system(EventProperties& properties) const;
    // The rest of it: the screen keys when there is a size, then the geolocation keys.
    void _add_screen_and_location(EventProperties& properties, const std::optional<ScreenSize>& size) const;
    void _reap_finished_senders();

    AnalyticsParts setup_;
    Database* database_ = nullptr;
    std::unique_ptr<MixpanelClient> mixpanel_;
    bool ga4_enabled_ = false;
    std::string client_id_;
    std::string user_id_;
    // The six geolocation keys derived from the lookup's record, ready to append; empty for an empty record.
    EventProperties geo_info_;

    ScreenSizeCache screen_size_;
    std::mutex once_mutex_;
    std::mutex senders_mutex_;
    std::list<Sender> senders_;
};

} // namespace ozmi
