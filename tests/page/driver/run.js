// Entry of the driver: runs the scenario that the test wrote into config.js.
import { beacon } from './driver.js';
import * as scenarios from './scenarios.js';
import config from './config.js';

async function main() {
  beacon('driver', { scenario: config.scenario });
  try {
    await scenarios[config.scenario](config);
    beacon('done');
  } catch (error) {
    beacon('error', { message: String(error && error.message ? error.message : error) });
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', main);
else main();
