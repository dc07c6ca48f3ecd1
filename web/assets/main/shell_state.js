// The main window's page state, shared by its modules (one instance per
// window, nothing persisted): the config view, the signalling status, the
// current alias, the host's sessions and blockers, presence and the views'
// hooks.
export const state = {
  config: null,
  status: { state: 'connecting' },
  alias: null,
  sessionNames: new Map(),
  missingPermissions: [],
  hostBlocker: null,
  lastConnect: 0,
  onShow: {},
  onlineHook: null,
  ownDevices: [],
  computerNames: new Map(),
  presence: new Map(),
};

/** This computer's ID: from the config, else the status while online; null without one. */
export function ownId() {
  const id = state.config?.device_id;
  if (id) return id;
  return state.status.state === 'online' ? state.status.id ?? null : null;
}
