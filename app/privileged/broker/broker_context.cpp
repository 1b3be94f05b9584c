#include "app/privileged/broker/broker_context.h"

namespace holven::broker {

BrokerMachine BrokerMachine::process(platform::Env& env) {
  BrokerMachine machine;
  machine.env = &env;
  machine.storage = storage::StorageAccess::process(env);
  machine.destinations = storage::destination_access(machine.storage);
  return machine;
}

}  // namespace holven::broker
