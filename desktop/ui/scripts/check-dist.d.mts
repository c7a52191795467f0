export function checkDist(dir: string, buildId: string): string[];
