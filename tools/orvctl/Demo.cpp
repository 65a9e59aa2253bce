/*
 * Plays a fixed script of orvctl commands against simulator processes and judges each step by what
 * the commands left behind. Run starts the instrument simulator, reads its ports from its first
 * two output lines and then works through the steps in order; they share one Host, so a later step
 * relies on the link an earlier one left. Do feeds a command line to that Host, Sim sends one to
 * the simulator, and Outcome counts the verdict. A failed step does not stop the script, except
 * while the simulator is being started.
 */
#include "Demo.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Interpreter.h"
#include "Output.h"
#include "orvclient/orvclient.h"
#include "platform/Process.h"
#include "process/ChildProcess.h"

namespace orvctl {

namespace {

class Demo {
public:
    Demo(std::string simPath, std::string radioSimPath)
        : m_sim_path(std::move(simPath)), m_radio_sim_path(std::move(radioSimPath)) {}

    int Run() {
        // Without the instrument simulator no step can run, so this ends with 2 and not with the 1
        // of a failed demo.
        if (m_sim_path.empty()) {
            Print("orvctl demo: orv-sim not found next to orvctl; give it with --sim PATH");
            return 2;
        }
        Title("Start the instrument simulator on loopback (" + m_sim_path + ")");
        std::string error;
        // Port 0 is passed for both sides, and the ports really in use are read from the lines the
        // simulator prints.
        m_sim = process::ChildProcess::start(m_sim_path,
                                             {"--host", "127.0.0.1", "--port", "0", "--udp-port", "0", "--info-text",
                                              "orv-sim demo instrument", "--info-value", "3", "--event-from", "5"},
                                             &error);
        if (!m_sim) return Fail("cannot start the simulator: " + error);
        std::string line;
        // The TCP line has to come first and the UDP line second, as they are read in that order.
        if (!m_sim->readLine(&line, 5000) || line.rfind("listening ", 0) != 0)
            return Fail("the simulator did not start");
        m_tcp = line.substr(line.rfind(':') + 1);
        if (!m_sim->readLine(&line, 5000) || line.rfind("udp listening ", 0) != 0) return Fail("no UDP side");
        m_udp = line.substr(line.rfind(':') + 1);
        Outcome(true, "simulator listening on TCP port " + m_tcp + " and UDP port " + m_udp);

        Title("Connect over TCP; the router assigns this client its address");
        const bool connected = Do("connect tcp 127.0.0.1 " + m_tcp);
        Outcome(connected, "local address " + std::to_string(m_host.Address()));

        Title("A request: interface 7, message 3, time-out 2 s, payload \"hello\" (the simulator echoes it)");
        Do("request 7 3 2 68656c6c6f");
        // The payload sent, 68656c6c6f, is "hello" in hex, so the echo must bring back these five
        // bytes.
        Outcome(m_host.last_code == 0 && m_host.last_payload == std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'},
                "response with result Ok and the echoed payload");

        Title("A request naming interface 0: answered locally with a generic error");
        Do("request 0 1 2");
        Outcome(m_host.last_code == 5 && m_host.last_result == 5, "result ProtocolError, generic error code 5");

        Title("An instrument that does not answer: the request ends with its 1 s time-out");
        Sim("answer off");
        Do("request 7 4 1");
        // Answers are switched on again before the verdict, so that later steps find a simulator
        // that replies. Sim leaves the last_ fields alone, and they still describe the request.
        Sim("answer on");
        Outcome(m_host.last_code == 1 && m_host.last_result == 4, "result TimeOut, as a local error response");

        Title("Events: a logical connection to device 5 with its own callback, then events from it");
        Do("setup 5");
        Do("request -d 5 -c 2 1 2 01");  // the instrument now numbers its packets to us
        // The event counter belongs to the process and is not reset, so the step compares it with
        // its value from before. One more event is enough to pass.
        const uint32_t before = EventCount();
        Sim("event 2 11 cafe");
        Sim("rate 20");
        Do("listen 300");
        Sim("rate 0");
        Outcome(EventCount() > before, std::to_string(EventCount() - before) + " events delivered");

        Title("Traces: records of level 2 and below from the library, decoded");
        const uint32_t tracesBefore = TraceCount();
        Do("traces 2");
        Sim("answer off");
        // With answers off this request runs into its 1 s time-out while traces up to level 2 are
        // being printed.
        Do("request 7 5 1");
        Sim("answer on");
        Do("traces off");
        Outcome(TraceCount() > tracesBefore, std::to_string(TraceCount() - tracesBefore) + " trace records");

        Title("Switch the live connection to UDP; the logical connection to device 5 stays");
        Do("switch udp 127.0.0.1 " + m_udp);
        const int32_t toUdp = m_host.last_switch;
        Do("info");
        Do("request -d 5 -c 2 2 2 02");
        // A switch passes with 0 or 7, but the request after it must succeed too, which shows that
        // the new link carries data.
        Outcome((toUdp == 0 || toUdp == 7) && m_host.last_code == 0,
                "switch result " + Code(toUdp) + ", request over UDP ok");

        Title("The instrument ends the UDP link; the library builds a new one by itself");
        Sim("udp drop");
        // Listening just sleeps. It gives the library time to build the new link before the next
        // request uses it.
        Do("listen 1500");
        Do("request 7 6 2 0a0b");
        Outcome(m_host.last_code == 0, "request after the reconnection ok");

        Title("Switch back to TCP and drop that link too: 0, then the new address");
        Do("switch tcp 127.0.0.1 " + m_tcp);
        Sim("drop");
        Do("listen 500");
        Do("request 7 7 2 0c");
        Outcome(m_host.last_code == 0, "request after the TCP reconnection ok");

        RadioStep();

        Title("Disconnect");
        // The link is released while the simulator still runs; the simulator is told to quit
        // afterwards.
        Do("disconnect");
        Outcome(true, "handle released");
        m_sim->writeInput("quit\n");
        m_sim->waitExit(3000, nullptr);
        m_sim.reset();

        Print("");
        Print("demo finished: " + std::to_string(m_passed) + " steps ok, " + std::to_string(m_failed) + " failed");
        return m_failed == 0 ? 0 : 1;
    }

private:
    // The third transport: a simulated radio module behind an RFC 2217 port server, with an
    // instrument behind its far radio.
    void RadioStep() {
        Title(
            "Switch the live connection to the radio: a module on rfc2217:// with an instrument behind its far radio");
        if (m_radio_sim_path.empty()) {
            // A missing radio simulator counts as a failed step, yet the demo goes on, because the
            // TCP link has not been touched.
            Outcome(false, "radio-sim not found next to orvctl; give it with --radio-sim PATH");
            return;
        }
        std::string error;
        std::unique_ptr<process::ChildProcess> radio =
            process::ChildProcess::start(m_radio_sim_path, {"--port", "0"}, &error);
        std::string line;
        // The null check comes first, as readLine needs a started process.
        if (!radio || !radio->readLine(&line, 5000) || line.rfind("radio-sim listening on ", 0) != 0) {
            Outcome(false, "radio-sim did not start " + error);
            return;
        }
        // Here everything after the prefix is kept, as the radio command takes a port name and not
        // a bare number.
        const std::string port = line.substr(std::string("radio-sim listening on ").size());
        Do("switch radio " + port);
        const int32_t toRadio = m_host.last_switch;
        Do("info");
        Do("request -d 5 -c 2 3 2 03");
        Outcome((toRadio == 0 || toRadio == 7) && m_host.last_code == 0,
                "switch result " + Code(toRadio) + ", request over the radio ok");
        Title("Back to TCP: the radio is released and its port closed");
        // The link leaves the radio before its simulator is told to quit, so the last steps have a
        // working link.
        Do("switch tcp 127.0.0.1 " + m_tcp);
        Do("request 7 8 2 0d");
        Outcome(m_host.last_code == 0, "request over TCP again ok");
        radio->writeInput("quit\n");
        radio->waitExit(3000, nullptr);
    }

    void Title(const std::string& text) {
        Print("");
        // Titles and outcomes are counted apart: when the radio simulator is missing, its second
        // title is not printed.
        Print("== step " + std::to_string(++m_step) + ": " + text);
    }
    void Outcome(bool ok, const std::string& text) {
        (ok ? m_passed : m_failed)++;
        Print(std::string(ok ? "== ok: " : "== FAILED: ") + text);
    }
    int Fail(const std::string& text) {
        Outcome(false, text);
        return 1;
    }
    bool Do(const std::string& command) {
        Print("orvctl> " + command);
        bool quit = false;
        // The words go the same way as typed ones. Most callers ignore the result and look at the
        // Host's last_ fields, since a step may expect its request to fail.
        return m_host.Run(Split(command), &quit) == kExitOk;
    }
    void Sim(const std::string& command) {
        Print("orv-sim> " + command);
        if (!m_sim->writeInput(command + "\n")) return;
        std::string answer;
        // Other output is skipped until a line starts with "ok" or "error", so the next command
        // follows the simulator's answer. The loop also ends when no line comes in time.
        while (m_sim->readLine(&answer, 3000))
            if (answer.rfind("ok", 0) == 0 || answer.rfind("error", 0) == 0) break;
    }

    std::string m_sim_path;
    std::string m_radio_sim_path;
    std::unique_ptr<process::ChildProcess> m_sim;
    std::string m_tcp, m_udp;
    // Declared after m_sim and therefore destroyed before it when Run returns early.
    Host m_host;
    int m_step = 0, m_passed = 0, m_failed = 0;
};

}  // namespace

std::string FindTool(const std::string& given, const std::string& tool) {
    // A given path is returned unchecked; if it is wrong, starting the process reports it.
    if (!given.empty()) return given;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::path(platform::hostExecutablePath());
    // The tool takes the same suffix as the running program.
    const std::string name = tool + (self.extension() == ".exe" ? ".exe" : "");
    // For /b/orvctl/orvctl and "orv-sim" this tries /b/orvctl/orv-sim, then /b/orv-sim/orv-sim.
    for (const fs::path& candidate : {self.parent_path() / name, self.parent_path().parent_path() / tool / name}) {
        // The error code keeps exists from throwing, for instance on a folder that cannot be read.
        if (fs::exists(candidate, ec)) return candidate.string();
    }
    return {};
}

int RunDemo(const std::string& simPath, const std::string& radioSimPath) {
    return Demo(simPath, radioSimPath).Run();
}

}  // namespace orvctl
