#pragma once
// The role interface every tunnel role implements, and the run holder that starts and stops one.
#include <memory>
#include <string>

#include "conf/config.hpp"
#include "conf/confset.hpp"
#include "util/error.hpp"

namespace bn::util {
class Runtime;
template <class T>
class OneSlot;
}  // namespace bn::util

namespace bn::core {

class AgentIntr {
 public:
  virtual ~AgentIntr() = default;
  virtual std::shared_ptr<const conf::Config> Config() = 0;
  virtual void Fire() = 0;
  virtual void Hire() = 0;
};

class KillObjIntr {
 public:
  virtual ~KillObjIntr() = default;
  virtual void Stop() = 0;
};

class AgentOps : public KillObjIntr {
 public:
  AgentOps(std::shared_ptr<AgentIntr> agent, util::Runtime& rt);
  ~AgentOps() override;

  // Calls Hire of the role; a failure inside is logged, never raised.
  void Start();
  // Calls Fire of the role, then signals the background task when Operation created it.
  void Stop() override;
  std::shared_ptr<const conf::Config> Config();
  // Starts the background operations.
  void Operation();
  Result<> FileUploadOps(const std::string& source, const std::string& target);
  Result<> FileDownloadOps(const std::string& source, const std::string& target);

  std::shared_ptr<AgentIntr> Agent;

 private:
  util::Runtime& rt_;
  std::shared_ptr<util::OneSlot<bool>> killSwitch;
};

// Runs the settings step and the role's validation and builds the role around the settings.
Result<std::unique_ptr<AgentOps>> NewAgentOps(conf::ConfigSet& cs, util::Runtime& rt);

}  // namespace bn::core
