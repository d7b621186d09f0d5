// A file the import will not store, with the reason shown to the user (in the page's Chinese).
export class ImportRefusal extends Error {
  constructor(reason: string) {
    super(reason);
    this.name = 'ImportRefusal';
  }
}

export const refuse = (reason: string): never => {
  throw new ImportRefusal(reason);
};
