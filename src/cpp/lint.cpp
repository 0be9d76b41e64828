#include "lint.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "gil.hpp"
#include "host.hpp"
#include "threads.hpp"

namespace korvi::lint {

namespace {

using namespace std::chrono_literals;

// The display's period: the main thread tests the linters this often.
constexpr auto kPoll = 100ms;
// How soon a worker notices that its child must end.
constexpr auto kWorkerSlice = 50ms;

// Erases the line under the cursor and moves up one: once per status line.
constexpr const char* kEraseLine = "\x1b[2K\x1b[1A";

struct Linter {
  std::string name;
  std::vector<std::string> args;
};

std::vector<Linter> linter_table(bool fix) {
  std::vector<std::string> ruff = {"check"};
  if (fix) ruff.push_back("--fix");
  return {
      {"ruff", ruff},
      {"basedpyright", {"--project=pyproject.toml"}},
      {"dodgy", {"--zero-exit"}},
      {"pyroma", {"."}},
      {"korvi", {"config-diff"}},
  };
}

// The search path for the "korvi" linter: the directory that holds this
// package first, then the caller's entries unchanged. An unset or empty
// PYTHONPATH adds nothing after it: an empty entry would put the project's
// directory ahead of the standard library.
void lead_python_path(std::vector<std::string>& env, const std::string& module_path) {
  const std::string prefix = "PYTHONPATH=";
  for (std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    std::string value = entry.substr(prefix.size());
    entry = prefix + module_path + (value.empty() ? "" : ":" + value);
    return;
  }
  env.push_back(prefix + module_path);
}

// --- the workers ------------------------------------------------------------------

// One linter's run, shared by the main thread and its worker. The main thread
// fills `command` before the worker starts; the worker fills the outcome, then
// sets `finished`, after which only the main thread touches the job.
struct Job {
  std::string name;
  process::Command command;
  int returncode = 0;
  process::Output out;
  process::Output err;
  std::optional<process::SpawnError> spawn_error;
  std::exception_ptr failure;  // anything else the worker met
  std::atomic<bool> finished{false};
};

using Jobs = std::vector<std::unique_ptr<Job>>;

// One thread per linter, each running its child to the end in C++ alone.
// Leaving the pool ends whatever still runs: no worker or child outlives it.
class Pool {
 public:
  // Every linter runs at once, so every worker must start: when one cannot,
  // those started end their children and the error is raised.
  explicit Pool(Jobs& jobs) : jobs_(jobs) {
    int error = threads::start(threads_, jobs_.size(), [this](size_t i) { work(*jobs_[i]); });
    if (error != 0) {
      stop_and_join();
      host::raise_os_error(error, py::none());
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { stop_and_join(); }

  bool finished(size_t i) const { return jobs_[i]->finished.load(std::memory_order_acquire); }

  bool all_finished() const {
    for (size_t i = 0; i < jobs_.size(); ++i)
      if (!finished(i)) return false;
    return true;
  }

  // Sleep for `period` with the GIL released, or less once every linter has
  // finished; then a pending signal's error (Ctrl-C) is raised.
  void sleep(std::chrono::milliseconds period) {
    gil::without_gil(
        [&] {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait_for(lock, period, [&] { return finished_count_ == jobs_.size(); });
        },
        stop_workers_);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  // Let every linter run to its end.
  void wait_all() {
    while (!all_finished()) sleep(kPoll);
  }

  // Join the workers; those still running first end their children.
  void stop_and_join() {
    stop_.store(true);
    if (threads_.empty()) return;
    gil::without_gil(
        [this] {
          for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        },
        stop_workers_);
    threads_.clear();
  }

 private:
  void work(Job& job) {
    try {
      process::Child child(job.command);
      while (!child.wait_for(kWorkerSlice)) {
        if (stop_.load()) {
          // The main thread left the pool early, as on Ctrl-C, which the
          // linter's own group did not hear from the terminal.
          child.stop(SIGINT, process::kStopGrace);
          break;
        }
      }
      job.returncode = child.returncode();
      job.out = std::move(child.out());
      job.err = std::move(child.err());
    } catch (const process::SpawnError& e) {
      job.spawn_error = e;
    } catch (...) {
      job.failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job.finished.store(true, std::memory_order_release);
      ++finished_count_;
    }
    cv_.notify_all();
  }

  Jobs& jobs_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t finished_count_ = 0;
  std::atomic<bool> stop_{false};
  // What a thread that outlives the interpreter does before it waits for the
  // end: the workers end their linters, start no more and end by themselves,
  // detached; the pool they share stays, since this thread never returns.
  const std::function<void()> stop_workers_ = [this] {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.detach();
  };
};

// --- results, on the main thread ---------------------------------------------------

// A linter's output is only shown: bytes that are not valid text become
// U+FFFD, so that every verdict is printed.
constexpr host::Undecodable kLinterText = host::Undecodable::replace;

// (returncode, stdout, stderr) as text; raises what the worker met.
py::tuple outcome(Job& job) {
  if (job.spawn_error) host::raise_spawn_error(*job.spawn_error);
  if (job.failure) std::rethrow_exception(job.failure);
  py::str out = host::decode_output(job.out, kLinterText);
  py::str err = host::decode_output(job.err, kLinterText);
  return py::make_tuple(job.returncode, out, err);
}

py::str verdict_line(const std::string& name, int returncode) {
  std::string verdict = returncode == 0 ? "PASS" : "FAIL (" + std::to_string(returncode) + ")";
  return py::str(name + ": " + verdict);
}

std::string module_path() {
  return host::encode_path(py::module_::import("korvi.lint").attr("MODULE_PATH"));
}

}  // namespace

process::Command linter_command(const venv::VirtualEnvironment& venv, const std::string& tool,
                                const std::vector<std::string>& args) {
  process::Command command;
  command.capture = true;
  std::vector<std::string> env = host::environment();
  if (tool == "korvi") {
    command.argv = {tool};
    lead_python_path(env, module_path());
  } else {
    command.argv = {venv.python(), "-um", tool};
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::move(env);
  return command;
}

int run_lint(venv::VirtualEnvironment& venv, const config::ProjectConfig& config, bool fix) {
  py::object extras = config.extras();
  std::vector<std::string> groups;
  if (!extras.is_none())
    for (py::handle name : extras) groups.push_back(name.cast<std::string>());
  venv.ensure_lint_tools(groups);
  std::vector<std::string> installed;
  for (const std::string& name : groups)
    if (name == "test" || name == "dev" || name == "lint") installed.push_back(name);
  venv.install(installed);

  Jobs jobs;
  for (Linter& linter : linter_table(fix)) {
    auto job = std::make_unique<Job>();
    job->command = linter_command(venv, linter.name, linter.args);
    job->name = std::move(linter.name);
    jobs.push_back(std::move(job));
  }
  std::vector<py::object> results(jobs.size());
  std::string erase;
  for (size_t i = 0; i < jobs.size(); ++i) erase += kEraseLine;

  int failed = 0;
  size_t tick = 0;
  {
    Pool pool(jobs);
    // A worker's error goes on only once the other linters have ended.
    auto result = [&](size_t i) -> py::tuple {
      if (!results[i]) {
        try {
          results[i] = outcome(*jobs[i]);
        } catch (...) {
          pool.wait_all();
          throw;
        }
      }
      return py::reinterpret_borrow<py::tuple>(results[i]);
    };

    if (!host::stdout_isatty()) host::print_out(py::str("Running linters..."));
    while (!pool.all_finished()) {
      if (!host::stdout_isatty()) {
        pool.sleep(kPoll);
        continue;
      }
      ++tick;
      for (size_t i = 0; i < jobs.size(); ++i) {
        host::write_out("\r");
        if (pool.finished(i)) {
          host::print_out(verdict_line(jobs[i]->name, result(i)[0].cast<int>()));
        } else {
          host::print_out(py::str(venv::spinner_line(jobs[i]->name, tick)));
        }
      }
      host::flush_out();
      pool.sleep(kPoll);
      host::write_out(erase);
    }
    pool.stop_and_join();

    for (size_t i = 0; i < jobs.size(); ++i) {
      py::tuple r = result(i);
      int returncode = r[0].cast<int>();
      host::print_out(verdict_line(jobs[i]->name, returncode));
      if (returncode != 0) {
        host::print_out(r[1]);
        host::print_err(r[2]);
        ++failed;
      }
    }
  }
  if (failed != 0) host::print_out(py::str(std::to_string(failed) + " failed"));
  return failed;
}

void bind(py::module_& m) {
  // Exact documentation strings; the "name(...)\n--\n\n" head becomes the
  // host's __text_signature__, so inspect.signature() works too.
  py::options options;
  options.disable_function_signatures();

  py::object os_path = py::module_::import("os.path");
  m.attr("MODULE_PATH") = os_path.attr("dirname")(os_path.attr("dirname")(m.attr("__file__")));
  m.attr("ProjectConfig") = py::module_::import("korvi.config").attr("ProjectConfig");
  py::module_ venv_unit = py::module_::import("korvi.venv");
  m.attr("SPINNER_FRAMES") = venv_unit.attr("SPINNER_FRAMES");
  m.attr("VirtualEnvironment") = venv_unit.attr("VirtualEnvironment");

  m.def(
      "run_lint_async",
      [](const venv::VirtualEnvironment& venv, py::handle tool, py::args args) {
        std::vector<std::string> argv;
        for (py::handle arg : args) argv.push_back(host::encode_path(arg));
        std::unique_ptr<process::Child> child =
            host::spawn(linter_command(venv, host::encode_path(tool), argv));
        host::wait(*child);
        py::str out = host::decode_output(child->out(), kLinterText);
        py::str err = host::decode_output(child->err(), kLinterText);
        return py::make_tuple(child->returncode(), out, err);
      },
      py::arg("venv"), py::arg("tool"),
      "run_lint_async(venv, tool, *args)\n--\n\n"
      "Run one linter to its end.\n"
      "\n"
      "    Returns:\n"
      "        The linter's exit status, standard output and standard error.\n"
      "    ");
  m.def("run_lint", &run_lint, py::arg("venv"), py::arg("config"), py::arg("fix") = false,
        "run_lint(venv, config, fix=False)\n--\n\n"
        "Run linting tools concurrently.\n"
        "\n"
        "    Args:\n"
        "        venv: The virtual environment to install the tools into and run them from.\n"
        "        config: The project's configuration.\n"
        "        fix: Let ruff fix what it can.\n"
        "\n"
        "    Returns:\n"
        "        Exit code - number of tools that failed.\n"
        "    ");
}

}  // namespace korvi::lint
