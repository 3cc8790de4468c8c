// Names and value sets that the app and the simulator share on the wire.

/** The seven gate (permission) modes, in their fixed order. */
export const PERMISSION_MODES = ['plan', 'manual', 'default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];

/** Job and session statuses that mean "ended". */
export const TERMINAL_JOB_STATUSES = ['succeeded', 'failed', 'cancelled', 'no_changes'];

/** Runner command statuses that mean "ended". */
export const TERMINAL_COMMAND_STATUSES = ['succeeded', 'failed', 'expired', 'cancelled'];

/** Session-defaults fields that `setRunnerSessionDefaults` may set, with their allowed values. */
export const SESSION_DEFAULT_FIELDS = {
  model: null, // any text
  effort: ['low', 'medium', 'high'],
  permissionMode: PERMISSION_MODES,
};

/** Session control operations the app sends. */
export const CONTROL_OPS = ['interrupt', 'compact', 'set_permission_mode'];

/** Session event types the app's reducer knows by name (others become notices). */
export const SESSION_EVENT_TYPES = [
  'session:started', 'session:env', 'agent:text', 'agent:thinking', 'user:message', 'agent:todos',
  'agent:tool', 'agent:tool_result', 'permission:request', 'permission:decision', 'permission:resolved',
  'question:request', 'question:decision', 'question:answered', 'turn:result', 'control:failed',
  'rate:limit', 'session:closing', 'session:closed',
];

/** Session event types the simulator plays although the app shows them only as notices. */
export const EXTRA_SESSION_EVENT_TYPES = ['context:compacted', 'tool:progress_update'];

/** Job lines a runner writes for a job besides session events. */
export const JOB_LINE_TYPES = ['job:output', 'job:progress', 'job:iteration'];

/** Inbox transitions and approval decisions. */
export const INBOX_TRANSITIONS = { seen: 'read', archived: 'archived' };
export const APPROVAL_DECISIONS = { approved: 'approved', denied: 'denied' };

/** Tools a runner probes for: key → [command, tool name in the routed list, agent?]. */
export const HOST_TOOLS = [
  ['claude', 'claude', 'claude-code', true],
  ['codex', 'codex', 'codex', true],
  ['opencode', 'opencode', 'opencode', true],
  ['pi', 'pi', 'pi', true],
  ['git', 'git', 'git', false],
  ['gh', 'gh', 'gh', false],
  ['node', 'node', 'node', false],
  ['docker', 'docker', 'docker', false],
  ['python3', 'python3', 'python3', false],
  ['go', 'go', 'go', false],
  ['rustc', 'rustc', 'rustc', false],
  ['java', 'java', 'java', false],
];

/** How each simulated agent signs in (the capabilities' `authKind`). */
export const AGENT_AUTH_KINDS = { claude: 'paste', codex: 'paste', opencode: 'env', pi: 'paste' };
