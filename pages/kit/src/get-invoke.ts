// The call function as the hand-written pages find it: the shell's internal page object first,
// then a global page interface where the shell publishes one, else null (the page then makes no
// call). The hand-written pages carry their own copy of this lookup inline; a test holds them to it.

export type InvokeFunction = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

interface InvokeHolder {
  invoke?: unknown;
}

export interface InvokeHost {
  __VEXAMORA_INTERNALS__?: InvokeHolder;
  __VEXAMORA__?: { core?: InvokeHolder };
}

export function getInvoke(host: InvokeHost = globalThis as InvokeHost): InvokeFunction | null {
  const internal = host.__VEXAMORA_INTERNALS__;
  if (internal && typeof internal.invoke === "function") {
    return (internal.invoke as InvokeFunction).bind(internal);
  }
  const core = host.__VEXAMORA__?.core;
  if (core && typeof core.invoke === "function") {
    return (core.invoke as InvokeFunction).bind(core);
  }
  return null;
}
