#include "app/privileged/broker/broker_context.h"

namespace holven::broker {

BrokerMachine BrokerMachine::process(platform::Env& env) {
  BrokerMachine machine;
  machine.env = &env;
  machine.storage = storage::StorageAccess::process(env);
  machine.destinations = storage::destination_access(machine.storage);
  // Tests point this at a folder of their own. The store must still be a
  // root-owned 0700 folder, so only root could name one; the elevation
  // prompt starts the broker with a clean environment anyway.
  if (auto store = env.environment_variable("HOLVEN_RESTORE_STORE"); store && !store->empty()) {
    machine.restore_store = *store;
  }
  return machine;
}

}  // namespace holven::broker
