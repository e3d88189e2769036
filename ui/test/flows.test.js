import test from 'node:test';
import assert from 'node:assert/strict';
import { loadKeyStatus, autoValidate, validateConfiguration, validateDestination, NO_PROJECT_TEXT } from '../src/lib/flows.js';
import { errorText } from '../src/lib/format.js';

// An invoke double: answers by command name, records every call.
function fakeInvoke(answers) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    if (answer instanceof Rejection) throw answer.value;
    return typeof answer === 'function' ? answer(args) : answer;
  };
  return { invoke, calls };
}
class Rejection {
  constructor(value) {
    this.value = value;
  }
}
const details = { id: 'P-1', title: 'Plate reader', laboratoryCode: 'LAB7' };

test('a failing key status at load counts as none', async () => {
  const { invoke } = fakeInvoke({ get_api_key_status: new Rejection({ kind: 'NOT_FOUND', message: 'x' }) });
  assert.equal(await loadKeyStatus(invoke), null);
  const ok = fakeInvoke({ get_api_key_status: { has_key: true, hint: '••••••••abcd', persisted: true, warning: null } });
  assert.equal((await loadKeyStatus(ok.invoke)).has_key, true);
});

test('validation at load stops quietly without an active project', async () => {
  const none = fakeInvoke({ get_active_experiment: null });
  assert.equal(await autoValidate(none.invoke), null);
  assert.deepEqual(none.calls, [['get_active_experiment', {}]]);

  const some = fakeInvoke({ get_active_experiment: 'P-1', get_experiment_details: details });
  assert.deepEqual(await autoValidate(some.invoke), { id: 'P-1', details });
  assert.deepEqual(some.calls[1], ['get_experiment_details', { id: 'P-1' }]);

  const broken = fakeInvoke({ get_active_experiment: new Rejection({ kind: 'OFFLINE', message: 'Could not reach Quarn from this computer.' }) });
  await assert.rejects(autoValidate(broken.invoke), (e) => errorText(e) === 'Could not reach Quarn from this computer.');
});

test('Configuration validate stores a trimmed key first and never a blank one', async () => {
  const status = { has_key: true, hint: '••••••••wxyz', persisted: true, warning: null };
  const run = fakeInvoke({ set_api_key: status, get_active_experiment: 'P-1', get_experiment_details: details });
  const stored = [];
  const project = await validateConfiguration(run.invoke, '  key-wxyz\n', (s) => stored.push(s));
  assert.deepEqual(project, { id: 'P-1', details });
  assert.deepEqual(stored, [status]);
  assert.deepEqual(run.calls[0], ['set_api_key', { key: 'key-wxyz' }]);

  const blank = fakeInvoke({ get_active_experiment: 'P-1', get_experiment_details: details });
  await validateConfiguration(blank.invoke, ' \t ', () => assert.fail('no key stored'));
  assert.deepEqual(blank.calls.map(([name]) => name), ['get_active_experiment', 'get_experiment_details']);
});

test('Configuration validate without a project keeps the stored key and says why', async () => {
  const status = { has_key: true, hint: '••••••••', persisted: false, warning: 'not saved' };
  const run = fakeInvoke({ set_api_key: status, get_active_experiment: null });
  const stored = [];
  await assert.rejects(validateConfiguration(run.invoke, 'k', (s) => stored.push(s)), (e) => errorText(e) === NO_PROJECT_TEXT);
  assert.deepEqual(stored, [status]);

  const refused = fakeInvoke({ set_api_key: new Rejection({ kind: 'NO_API_KEY', message: 'API key is empty.' }) });
  await assert.rejects(validateConfiguration(refused.invoke, 'x', () => {}), (e) => errorText(e) === 'API key is empty.');
  assert.equal(refused.calls.length, 1);
});

test('Destination validate reads the active project again', async () => {
  let active = 'P-1';
  const run = fakeInvoke({ get_active_experiment: () => active, get_experiment_details: ({ id }) => ({ ...details, id }) });
  assert.equal((await validateDestination(run.invoke)).id, 'P-1');
  active = 'P-2';
  assert.equal((await validateDestination(run.invoke)).details.id, 'P-2');
  active = null;
  await assert.rejects(validateDestination(run.invoke), (e) => errorText(e) === NO_PROJECT_TEXT);
});
