#include "tests/support/gateway_process.h"

#include "tests/support/gateway_bin.h"

namespace Gateway::Test {

GatewayProcess::GatewayProcess(TempDir const& dir, std::string const& yaml, std::vector<std::string> const& extraArgs,
                               std::map<std::string, std::string> const& env, std::string const& name) {
    std::string const config = dir.write(name + ".yaml", yaml);
    std::vector<std::string> args{"-c", config};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    child = std::make_unique<ChildProcess>(gatewayBin, args, dir.file(name + ".log"), env);
}

}  // namespace Gateway::Test
