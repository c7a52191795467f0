// Every render failure and unhandled rejection goes to the console as one record, so a broken
// page can be diagnosed from the web view's console.

export interface FailureRecord {
  type: string;
  message: string;
  componentStack: string;
  stack: string;
}

export function failureRecord(type: string, error: unknown, componentStack?: string | null): FailureRecord {
  const err = error instanceof Error ? error : null;
  return {
    type,
    message: err ? err.message : String(error),
    componentStack: componentStack ?? "",
    stack: err?.stack ?? "",
  };
}

export function logFailure(type: string, error: unknown, componentStack?: string | null): FailureRecord {
  const rec = failureRecord(type, error, componentStack);
  console.error(rec);
  return rec;
}
