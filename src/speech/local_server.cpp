/*
 * Keeps a speech server running as a child process and tells waiting callers where it answers. The
 * public methods hand the work to a Worker on a Qt thread, which owns the QProcess and the restart
 * timer. begin() goes through _set_up() when the environment must be made, then _launch(); the
 * child's JSON lines on standard output move the state on, and its exit leads to a failure, a
 * later retry or a restart. Both sides share the state, reason, endpoint and figures under mutex_,
 * and _set() wakes wait_ready(). Once Stopped, the object does not start a child again.
 */
#include "speech/local_server.h"

#include "base/logger.h"
#include "platform/external_tool.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace ozmi::speech {
namespace {

// What the server's exit status says: the model cannot be used as set, or it could not be fetched.
constexpr int EXIT_MODEL = 3;
// Unlike EXIT_MODEL, which ends in Failed for good, this status leads to another try after
// fetch_retry.
constexpr int EXIT_FETCH = 4;
constexpr std::size_t KEPT_ERROR_LINES = 12;

// Eight random 32-bit words from the system's generator give 64 hex digits. The padding in %08x
// keeps the length fixed: 0x1f becomes 0000001f, which with the terminating null fills the nine
// bytes of part.
std::string make_secret() {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    std::string secret;
    char part[9];
    for (const quint32 word : words) {
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(word));
        secret += part;
    }
    return secret;
}

// The child gets this process's environment less the service keys, which it has no use for.
QProcessEnvironment child_environment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const std::string_view name : HIDDEN_FROM_CHILDREN)
        environment.remove(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
    // Python buffers its output in blocks when it writes to a pipe, so without this an event such
    // as "ready" could sit in the child unseen.
    environment.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    environment.insert(QStringLiteral("HF_HUB_DISABLE_TELEMETRY"), QStringLiteral("1"));
    return environment;
}

// Counts in decimal megabytes: 1500000000 bytes give "1500 MB".
std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", bytes / 1e6);
    return text;
}

} // namespace

// Lives on the server's thread, where its processes and timers are made and their signals handled.
class LocalSpeechServer::Worker : public QObject {
public:
    explicit Worker(LocalSpeechServer& owner) : owner_(owner) {}

    void begin() {
        if (process_)
            return;
        // An outdated environment counts as missing. With no setup script the launch is tried
        // anyway, and a missing interpreter then shows up as FailedToStart.
        const bool missing = !std::filesystem::exists(owner_.options_.python) || owner_.options_.needs_setup;
        if (missing && !owner_.options_.setup.empty())
            _set_up();
        else
            _launch();
    }

    void end() {
        // Must come first: waitForFinished() below emits finished from inside the call, and its
        // handler would otherwise plan a restart or launch the server after the set-up.
        stopping_ = true;
        if (restart_)
            restart_->stop();
        if (!process_)
            return;
        process_->closeWriteChannel();
        if (!process_->waitForFinished(2000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
        // Usually deletes null, because the finished handler has already cleared process_ and left
        // the object to deleteLater(). What remains is a process whose finished signal never came.
        delete process_;
        process_ = nullptr;
    }

private:
    QProcess* _new_process() {
        auto* process = new QProcess(this);
        process->setProcessEnvironment(child_environment());
        process->setProcessChannelMode(QProcess::SeparateChannels);
        return process;
    }

    void _set_up() {
        owner_._set(State::SettingUp);
        owner_._report("Setting up the local speech engine: a Python environment in " +
                       owner_.options_.environment_folder.string() + " (once, about 300 MB)");
        process_ = _new_process();
        // Overrides the separate channels, so that the script's error messages reach errors_ in
        // order with its other output and can be quoted if the set-up fails.
        process_->setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(process_, &QProcess::readyReadStandardOutput, this, [this] {
            while (process_->canReadLine())
                _remember_error(process_->readLine().trimmed().toStdString());
        });
        QObject::connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            process_->deleteLater();
            process_ = nullptr;
            if (stopping_)
                return;
            // A script that ends with 0 but leaves no interpreter behind still counts as failed.
            if (status == QProcess::NormalExit && code == 0 && std::filesystem::exists(owner_.options_.python)) {
                owner_._report("The local speech engine's Python environment is ready");
                _launch();
                return;
            }
            _fail("the Python environment could not be set up in " + owner_.options_.environment_folder.string() +
                  ": " + _last_errors());
        });
        process_->start(QStringLiteral("bash"), {QString::fromStdString(owner_.options_.setup.string()),
                                                 QString::fromStdString(owner_.options_.environment_folder.string())});
    }

    void _launch() {
        // Each start gets a new secret, and the reset below keeps output of an earlier process,
        // the set-up included, out of this one's events and last words.
        secret_ = make_secret();
        errors_.clear();
        buffer_.clear();
        reported_percent_ = -1;
        owner_._set(State::Starting);
        process_ = _new_process();
        QObject::connect(process_, &QProcess::readyReadStandardOutput, this, [this] { _read_output(); });
        QObject::connect(process_, &QProcess::readyReadStandardError, this, [this] {
            for (const QByteArray& line : process_->readAllStandardError().split('\n'))
                if (!line.trimmed().isEmpty())
                    _remember_error(line.trimmed().toStdString());
        });
        QObject::connect(process_, &QProcess::started, this, [this] {
            // process_id() and starts() read these from other threads.
            std::lock_guard lock(owner_.mutex_);
            owner_.pid_ = process_->processId();
            ++owner_.starts_;
        });
        QObject::connect(process_, &QProcess::finished, this,
                         [this](int code, QProcess::ExitStatus status) { _on_finished(code, status); });
        QObject::connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            // Qt emits no finished signal for a process that did not start, so this is the one
            // place that learns of it. Other errors are passed over here; a crash arrives through
            // finished.
            if (error == QProcess::FailedToStart)
                _fail("its interpreter " + owner_.options_.python.string() + " could not be started");
        });
        QStringList arguments;
        for (const std::string& argument : owner_.options_.arguments)
            arguments << QString::fromStdString(argument);
        process_->start(QString::fromStdString(owner_.options_.python.string()), arguments);
        // The secret travels on standard input, never the command line, which every user of the machine can read.
        process_->write(QByteArray::fromStdString(secret_ + "\n"));
        started_at_ = std::chrono::steady_clock::now();
    }

    void _read_output() {
        buffer_ += process_->readAllStandardOutput().toStdString();
        // A read can end in the middle of a line. Only complete lines are taken, and the rest
        // stays in buffer_ until its newline arrives. A line that is not a JSON object gives an
        // empty event, which _on_event() ignores.
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            _on_event(event);
        }
    }

    void _on_event(const QJsonObject& event) {
        const QString kind = event.value(QStringLiteral("event")).toString();
        if (kind == QStringLiteral("fetching")) {
            const double done = event.value(QStringLiteral("done")).toDouble();
            const double total = event.value(QStringLiteral("total")).toDouble();
            // An unknown total counts as 0 %, which also avoids dividing by zero.
            const int percent = total > 0 ? static_cast<int>(100.0 * done / total) : 0;
            // A line for every tenth, so that a slow fetch shows it moves without flooding the log.
            if (percent / 10 > reported_percent_ / 10 || (percent == 100 && reported_percent_ != 100)) {
                // After a report at 37 %, 39 % is skipped (3 is not above 3) and 41 % is logged.
                // The initial -1 divided by 10 truncates to 0, so the first line comes at 10 % or
                // later.
                reported_percent_ = percent;
                owner_._report("Fetching the local speech model " +
                               event.value(QStringLiteral("model")).toString().toStdString() + ": " +
                               std::to_string(percent) + " % of " + megabytes(total));
            }
        } else if (kind == QStringLiteral("ready")) {
            const int port = event.value(QStringLiteral("port")).toInt();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started_at_)
                                  .count();
            {
                // The endpoint is stored before the state becomes Ready below, so a waiter that
                // sees Ready copies the port and secret of this start.
                std::lock_guard lock(owner_.mutex_);
                owner_.endpoint_ = {"http://127.0.0.1:" + std::to_string(port) + "/v1", secret_};
            }
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(took) / 1000.0);
            owner_._report("The local speech engine is ready, with the model " +
                           event.value(QStringLiteral("model")).toString().toStdString() + " (ready in " + seconds +
                           " s)");
            owner_._set(State::Ready);
        } else if (kind == QStringLiteral("error")) {
            last_error_ = event.value(QStringLiteral("message")).toString().toStdString();
        }
    }

    void _on_finished(int code, QProcess::ExitStatus status) {
        process_->deleteLater();
        process_ = nullptr;
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.pid_ = 0;
        }
        // end() is waiting for this very exit, so it is neither reported nor followed by a
        // restart.
        if (stopping_)
            return;
        // The exit code means something only after a normal exit, so both special codes are tested
        // together with this.
        const bool crashed = status != QProcess::NormalExit;
        if (!crashed && code == EXIT_MODEL) {
            _fail(last_error_);
            return;
        }
        // Counted from the launch, so the time spent loading is included.
        const auto ran = std::chrono::steady_clock::now() - started_at_;
        if (ran >= owner_.options_.stable_after)
            restarts_ = 0;
        // A failed fetch has its own fixed wait and leaves restarts_ as it is, so it does not
        // lengthen the pauses after crashes.
        if (!crashed && code == EXIT_FETCH) {
            owner_._report("The local speech engine cannot listen: " + last_error_ +
                           ". The model is the setting local_model (OZMI_LOCAL_MODEL); Ozmi tries again in " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              owner_.options_.fetch_retry)
                                              .count()) +
                           " s.");
            owner_._set(State::FetchFailed, last_error_);
            _schedule(owner_.options_.fetch_retry);
            return;
        }
        const auto& delays = owner_.options_.restart_delays;
        // With the default delays, restarts_ of 0, 1, 2, 3 and 4 give 1, 2, 5, 10 and 30 s, and
        // every higher count stays at 30 s. An empty list gives 1 s, and testing for it first
        // keeps size() - 1 from wrapping around.
        const auto delay = delays.empty() ? std::chrono::milliseconds(1000)
                                          : delays[std::min<std::size_t>(restarts_, delays.size() - 1)];
        ++restarts_;
        const std::string how = crashed ? "it crashed" : "it ended with status " + std::to_string(code);
        get_logger().log("The local speech server stopped (" + how + "); its last words: " + _last_errors(),
                         "WARNING");
        owner_._report("The local speech engine stopped (" + how + "); starting it again in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) + " ms");
        owner_._set(State::Restarting);
        _schedule(delay);
    }

    void _schedule(std::chrono::milliseconds delay) {
        // Made on first use, on the worker's thread, where a QTimer must be started and stopped.
        // Later calls reuse it, and starting it again replaces a pending wait.
        if (!restart_) {
            restart_ = new QTimer(this);
            restart_->setSingleShot(true);
            QObject::connect(restart_, &QTimer::timeout, this, [this] {
                if (!stopping_ && !process_)
                    _launch();
            });
        }
        restart_->start(delay);
    }

    // Each state is told to the user before waiters learn of it, so that whoever waited finds the reason said.
    void _fail(const std::string& why) {
        owner_._report("The local speech engine cannot listen: " + why +
                       ". The model is the setting local_model (OZMI_LOCAL_MODEL).");
        // No restart is planned, and start() acts only on Idle, so this state lasts until stop().
        owner_._set(State::Failed, why);
    }

    void _remember_error(const std::string& line) {
        // Keeps the newest lines and drops the oldest beyond the limit.
        errors_.push_back(line);
        while (errors_.size() > KEPT_ERROR_LINES)
            errors_.pop_front();
    }

    std::string _last_errors() const {
        std::string text;
        for (const std::string& line : errors_)
            text += (text.empty() ? "" : " | ") + line;
        return text.empty() ? "(nothing)" : text;
    }

    // The fields below belong to the worker's thread and need no lock. Whatever other threads read
    // lives in owner_ and is written under its mutex_.
    LocalSpeechServer& owner_;
    QProcess* process_ = nullptr;
    QTimer* restart_ = nullptr;
    std::string secret_;
    std::string buffer_;
    std::string last_error_;
    std::deque<std::string> errors_;
    int reported_percent_ = -1;
    // Restarts since the last run that lasted stable_after; picks the next delay.
    std::size_t restarts_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point started_at_;
};

LocalSpeechServer::LocalSpeechServer(LocalServerOptions options, Report report)
    : options_(std::move(options)), report_(std::move(report)) {
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("local speech server"));
    // Has no parent, because Qt refuses to move an object with a parent to another thread.
    worker_ = new Worker(*this);
    worker_->moveToThread(thread_.get());
    thread_->start();
}

LocalSpeechServer::~LocalSpeechServer() {
    stop();
    // The worker's process and timer must be destroyed on their own thread. That needs its event
    // loop, so this comes before quit().
    QMetaObject::invokeMethod(worker_, [this] { delete worker_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

void LocalSpeechServer::start() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Idle)
            return;
        // Leaving Idle under the lock means that of several callers at once only one posts
        // begin().
        state_ = State::Starting;
    }
    QMetaObject::invokeMethod(worker_, [this] { worker_->begin(); }, Qt::QueuedConnection);
}

std::optional<LocalEndpoint> LocalSpeechServer::wait_ready(std::chrono::milliseconds timeout, std::string* why) {
    start();
    std::unique_lock lock(mutex_);
    // SettingUp, Starting and Restarting keep the caller waiting, since they can still lead to
    // Ready. FetchFailed ends the wait at once although a retry is planned, because that may be
    // minutes away.
    const bool settled = changed_.wait_for(lock, timeout, [this] {
        return state_ == State::Ready || state_ == State::Failed || state_ == State::FetchFailed ||
               state_ == State::Stopped;
    });
    if (settled && state_ == State::Ready)
        return endpoint_;
    if (why) {
        if (!settled)
            *why = state_ == State::SettingUp ? "the local speech engine is still being set up"
                                              : "the local speech engine did not answer in time";
        else if (state_ == State::Stopped)
            *why = "the local speech engine was stopped";
        else
            *why = why_;
    }
    return std::nullopt;
}

void LocalSpeechServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Stopped)
            return;
    }
    // The lock is released before this call, because end() runs the finished handler, which takes
    // mutex_ while this thread blocks. Must not be called on the worker's thread, where {report}
    // runs, as it would wait for itself.
    QMetaObject::invokeMethod(worker_, [this] { worker_->end(); }, Qt::BlockingQueuedConnection);
    _set(State::Stopped);
}

long long LocalSpeechServer::process_id() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

int LocalSpeechServer::starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

void LocalSpeechServer::_set(State state, std::string why) {
    {
        std::lock_guard lock(mutex_);
        // Stopped is final, so a late event from the worker cannot bring the state back.
        if (state_ == State::Stopped)
            return;
        state_ = state;
        why_ = std::move(why);
    }
    changed_.notify_all();
}

// The worker calls this on its own thread and without holding mutex_, so {report} must cope with
// being called there.
void LocalSpeechServer::_report(const std::string& message) const {
    if (report_)
        report_(message);
    else
        get_logger().log(message, "INFO");
}

} // namespace ozmi::speech
